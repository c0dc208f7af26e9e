// GTK, GLib, fontconfig and WebKit keep process-lifetime allocations (type registrations, caches,
// the display connection) that they never free by design; the leak check at exit ignores them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libpango\n"
         "leak:libcairo\n"
         "leak:libatk\n"
         "leak:libatspi\n"
         "leak:libharfbuzz\n"
         "leak:libdbus-1.so\n";
}
