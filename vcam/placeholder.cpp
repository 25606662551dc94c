// Keeps the virtual camera target buildable while it has no sources of its own.
namespace vcam {}
