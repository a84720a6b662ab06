// Translation unit of libvemo.so itself: the components arrive as static libraries.
