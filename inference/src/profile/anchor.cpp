// Placeholder object until the engine modules land.
namespace vemo {}
