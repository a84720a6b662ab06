// The C exports live in this folder; the component needs one object to form a library.
namespace vemo::ffi {}
