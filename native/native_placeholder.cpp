// Keeps the library non-empty.
namespace murlin_native_detail { int placeholder = 0; }
