#include "platform/webview_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/last_resort.hpp"

namespace morvat::platform {

namespace fs = std::filesystem;

namespace {

// Runs queued tasks one after the other on a thread of its own.
class Dispatcher {
 public:
  Dispatcher() : thread_([this] { loop(); }) {}
  ~Dispatcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // The last owner may be a task on this very thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  // Waits until every task posted so far (and those they post) has run.
  void drain() {
    if (thread_.get_id() == std::this_thread::get_id()) return;
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [this] { return stop_ || (queue_.empty() && !busy_); });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      last_resort::run("[window] a queued task", task);
      task = nullptr;
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// "scheme://host[:port]" of an absolute URL, lower-cased; "" when it has none.
std::string origin_of(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::size_t end = url.find_first_of("/?#", sep + 3);
  std::string origin(url.substr(0, end == std::string_view::npos ? url.size() : end));
  std::size_t at = origin.find('@', sep + 3);  // user-info is not part of the origin
  if (at != std::string::npos) origin.erase(sep + 3, at - (sep + 3) + 1);
  for (char& c : origin) c = static_cast<char>(g_ascii_tolower(c));
  // The default port is the same origin as no port.
  if (origin.starts_with("http://") && origin.ends_with(":80")) origin.resize(origin.size() - 3);
  if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

// A download name that stays inside its folder: the last path part, no control characters, no
// leading dots.
std::string clean_download_name(std::string_view suggested) {
  std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    unsigned char u = static_cast<unsigned char>(c);
    name += (u < 0x20 || u == 0x7f || c == ':') ? '_' : c;
  }
  std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  if (name.empty()) name = "download";
  if (name.size() > 200) name.resize(200);
  return name;
}

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// Runs short work off the GUI thread, so the GUI never waits on it; where no thread can be
// started now (a task limit), right here instead: the work still happens, and a throw out of a
// toolkit callback would end the process.
void run_off_gui_thread(const std::function<void()>& work) {
  try {
    std::thread([work] { last_resort::run("[window] work off the GUI thread", work); }).detach();
  } catch (...) {
    work();  // no thread to be had (or no memory for one)
  }
}

// Work that waits on the GUI's own events, so it can only run on a thread of its own: where none
// can be started now it is tried again every 100 ms from the loop, and the wait is logged once.
struct ThreadedWork {
  std::function<void()> work;
  std::function<void(std::string_view)> log;
  bool logged = false;
};
using ThreadedWorkRef = std::shared_ptr<ThreadedWork>;

void drop_threaded_work(gpointer data) { delete static_cast<ThreadedWorkRef*>(data); }

gboolean start_threaded_work(gpointer data) {
  const ThreadedWorkRef& w = *static_cast<ThreadedWorkRef*>(data);
  try {
    std::thread([work = w->work] { last_resort::run("[window] start-up work", work); }).detach();
  } catch (const std::exception& e) {  // no thread to be had (or no memory for one)
    if (!w->logged && w->log) w->log(std::string("window start-up work waits for a thread: ") + e.what());
    w->logged = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, 100, start_threaded_work, new ThreadedWorkRef(w), drop_threaded_work);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

class GtkWebWindow;

// ---- shared state of the facility ----

struct GtkWindowFacility::Impl : std::enable_shared_from_this<GtkWindowFacility::Impl> {
  explicit Impl(GtkFacilityOptions o) : options(std::move(o)) {}

  GtkFacilityOptions options;
  Dispatcher events;

  std::mutex mutex;
  std::optional<std::thread::id> gui_thread;          // the thread that initialised GTK
  std::optional<std::string> unavailable;             // why GTK could not start
  std::vector<std::shared_ptr<GtkWebWindow>> windows;  // created, not yet closed
  std::atomic<bool> running{false};
  std::atomic<int> next_uid{1};

  std::unique_ptr<DisplayMetrics> metrics;  // GDK's, made with the facility

  // GUI thread only.
  std::map<std::string, WebKitWebContext*> contexts;  // by profile folder, for the process
  JSCContext* message_context = nullptr;              // held for the process once used
  int open_windows = 0;

  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }

  bool on_gui_thread() {
    std::lock_guard lock(mutex);
    return gui_thread && *gui_thread == std::this_thread::get_id();
  }

  // Starts GTK on the calling thread the first time; true when windows can be shown. Only the
  // thread that initialised GTK may use it afterwards.
  bool ensure_init() {
    std::lock_guard lock(mutex);
    if (gui_thread) return *gui_thread == std::this_thread::get_id() && !unavailable;
    gui_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if ((!display || !*display) && (!wayland || !*wayland)) {
        unavailable = "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
      } else {
        unavailable = std::string("cannot open display ") + (display && *display ? display : wayland);
      }
      return false;
    }
    return true;
  }

  // Runs `task` on the GUI thread while a loop runs: at once when called there, else queued.
  // Dropped otherwise; `dropped` then runs on the calling thread (or wherever the queued task is
  // discarded).
  void post(std::function<void()> task, std::function<void()> dropped = {}) {
    if (!running) {
      if (dropped) dropped();
      return;
    }
    struct Task {
      std::shared_ptr<Impl> impl;
      std::function<void()> run;
      std::function<void()> dropped;
      bool done = false;
    };
    auto* t = new Task{shared_from_this(), std::move(task), std::move(dropped)};
    if (on_gui_thread()) {
      t->done = true;
      t->run();
      delete t;
      return;
    }
    // Always queued (never run on the calling thread, even while the loop is between runs).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Task*>(data);
          if (t->impl->running) {
            t->done = true;
            t->run();
          }
          return G_SOURCE_REMOVE;
        },
        t,
        [](gpointer data) {
          auto* t = static_cast<Task*>(data);
          if (!t->done && t->dropped) t->dropped();
          delete t;
        });
  }

  // Runs `fn` on the GUI thread and waits for its result; nullopt when that cannot happen.
  template <class F>
  auto call_on_gui(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    {
      std::unique_lock lock(mutex);
      const bool first_use = !gui_thread;
      lock.unlock();
      if (first_use) ensure_init();  // this thread becomes the GUI thread
    }
    if (on_gui_thread()) return fn();
    auto promise = std::make_shared<std::promise<std::optional<R>>>();
    std::future<std::optional<R>> result = promise->get_future();
    post([promise, fn] { promise->set_value(fn()); },
         [promise] { promise->set_value(std::nullopt); });
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  WebKitWebContext* context_for(const fs::path& profile);
  void realize(const std::shared_ptr<GtkWebWindow>& window, WebKitWebContext* context);
  void window_closed(GtkWebWindow& window);
  void open_external(std::string uri);
  std::vector<Rect> work_areas();
};

using Impl = GtkWindowFacility::Impl;

// ---- display metrics from GDK ----

namespace {

class GdkMetrics final : public DisplayMetrics {
 public:
  explicit GdkMetrics(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::optional<Rect> work_area() override {
    auto impl = impl_.lock();
    if (!impl) return std::nullopt;
    std::vector<Rect> areas = impl->work_areas();
    if (areas.empty()) return std::nullopt;
    return areas.front();
  }

  std::optional<Size> screen_size() override {
    auto impl = impl_.lock();
    if (!impl) return std::nullopt;
    auto size = impl->call_on_gui([]() -> std::optional<Size> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
      }
      if (!monitor) return std::nullopt;
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      return Size{r.width, r.height};
    });
    return size ? *size : std::nullopt;
  }

  std::vector<Rect> all_work_areas() override {
    auto impl = impl_.lock();
    return impl ? impl->work_areas() : std::vector<Rect>{};
  }

 private:
  std::weak_ptr<Impl> impl_;
};

}  // namespace

std::vector<Rect> Impl::work_areas() {
  auto areas = call_on_gui([]() {
    std::vector<Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    auto add = [&](GdkMonitor* m) {
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      out.push_back({r.x, r.y, r.width, r.height});
    };
    if (primary) add(primary);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m && m != primary) add(m);
    }
    return out;
  });
  return areas ? *areas : std::vector<Rect>{};
}

// ---- one window ----

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  enum class State { Pending, Live, Closed };

  GtkWebWindow(std::weak_ptr<Impl> impl, std::string uid, WindowOptions options)
      : impl_(std::move(impl)), uid_(std::move(uid)), options_(std::move(options)) {
    geometry_ = {options_.position ? options_.position->x : 0,
                 options_.position ? options_.position->y : 0, options_.width, options_.height};
  }

  std::string uid() const override { return uid_; }
  int width() const override { return cached().w; }
  int height() const override { return cached().h; }
  int x() const override { return cached().x; }
  int y() const override { return cached().y; }

  void show() override {
    act([](GtkWebWindow& w) {
      gtk_widget_show(w.window_);
      gtk_window_present(GTK_WINDOW(w.window_));
    }, [](WindowOptions& o) { o.hidden = false; });
  }

  void restore() override {
    act([](GtkWebWindow& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window_));
      gtk_widget_show(w.window_);
      gtk_window_present(GTK_WINDOW(w.window_));
    }, [](WindowOptions& o) { o.hidden = false; });
  }

  void destroy() override {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Pending) {
        state_ = State::Closed;  // never realised: it simply does not open
        return;
      }
    }
    act([](GtkWebWindow& w) { gtk_widget_destroy(w.window_); }, {});
  }

  void set_events(WindowEvents events) override {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }

  // ---- used by the facility (GUI thread unless noted) ----

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Any thread: marks a pending window as being realised; false when it was destroyed.
  bool begin_realize() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) return false;
    state_ = State::Live;
    return true;
  }
  const WindowOptions& options() const { return options_; }
  void set_cached_position(int x, int y) {
    std::lock_guard lock(mutex_);
    geometry_.x = x;
    geometry_.y = y;
  }

  void build(Impl& impl, WebKitWebContext* context);
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

  // Any thread: hands an event to the facility's event thread.
  template <class Pick>
  void raise(Pick pick) {
    auto impl = impl_.lock();
    if (!impl) return;
    impl->events.post([self = shared_from_this(), pick, impl_weak = impl_] {
      WindowEvents events;
      {
        std::lock_guard lock(self->mutex_);
        events = self->events_;
      }
      try {
        pick(events, *self);
      } catch (const std::exception& e) {
        if (auto i = impl_weak.lock()) i->log(std::string("window event handler failed: ") + e.what());
      }
    });
  }

 private:
  struct Cached {
    int x, y, w, h;
  };
  Cached cached() const {
    std::lock_guard lock(mutex_);
    return geometry_;
  }

  // Carries out `live` on the GUI thread for an open window, or changes the options of one that
  // is not open yet; nothing for a closed window.
  void act(void (*live)(GtkWebWindow&), void (*pending)(WindowOptions&)) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Closed) return;
      if (state_ == State::Pending) {
        if (pending) pending(options_);
        return;
      }
    }
    auto impl = impl_.lock();
    if (!impl) return;
    impl->post([self = shared_from_this(), live] {
      if (self->state() == State::Live && self->window_) live(*self);
    });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);

  const std::weak_ptr<Impl> impl_;
  const std::string uid_;
  WindowOptions options_;  // changed only while pending (under mutex_), then read-only
  const std::string origin_ = origin_of(options_.url);

  mutable std::mutex mutex_;
  State state_ = State::Pending;
  Cached geometry_{};
  WindowEvents events_;

  // GUI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by view_
  std::shared_ptr<GtkWebWindow> self_while_open_;  // keeps the object alive for its signals
};

void GtkWebWindow::build(Impl& impl, WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge_name(SCRIPT_BRIDGE_NAME);
  if (options_.bridge) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, bridge_name.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + bridge_name).c_str(),
                     G_CALLBACK(on_bridge_message), this);
    // The object pages call: one method per bridge operation, each returning the promise of
    // the host's answer. Defined only on pages of the window's own origin.
    Json methods = Json::array();
    for (const std::string& m : options_.bridge->methods()) methods.push_back(m);
    const std::string source =
        "(function () {\n"
        "  if (window.location.origin !== " + json::dump_compact(origin_) + ") return;\n"
        "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
        "  var handler = handlers && handlers[" + json::dump_compact(bridge_name) + "];\n"
        "  if (!handler) return;\n"
        "  var api = {};\n"
        "  " + json::dump_compact(methods) + ".forEach(function (name) {\n"
        "    api[name] = function () { return handler.postMessage(name); };\n"
        "  });\n"
        "  Object.defineProperty(window, " + json::dump_compact(bridge_name) +
        ", {value: Object.freeze(api)});\n"
        "})();\n";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!options_.text_select) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "* { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  content_ = content;
  g_object_unref(content);

  GdkRGBA background;
  if (!options_.background.empty() && gdk_rgba_parse(&background, options_.background.c_str())) {
    background.alpha = 1.0;
    webkit_web_view_set_background_color(view_, &background);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_decorated(w, !options_.frameless);
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options_.resizable) {
    gtk_window_set_default_size(w, options_.width, options_.height);
  } else {
    gtk_widget_set_size_request(window_, options_.width, options_.height);
    gtk_window_set_resizable(w, FALSE);
  }
  if (options_.position) {
    gtk_window_move(w, options_.position->x, options_.position->y);
  } else {
    // Centred in the primary work area, and remembered as such until the window reports.
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    std::vector<Rect> areas = impl.work_areas();
    if (!areas.empty()) {
      const Rect& a = areas.front();
      set_cached_position(a.left + std::max(0, (a.width - options_.width) / 2),
                          a.top + std::max(0, (a.height - options_.height) / 2));
    }
  }
  if (!options_.background.empty()) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + options_.background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                     GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  self_while_open_ = shared_from_this();
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  ++impl.open_windows;
  webkit_web_view_load_uri(view_, options_.url.c_str());
  if (!options_.hidden) gtk_widget_show(window_);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->raise([](WindowEvents& e, Window& w) {
    if (e.closing) e.closing(w);
  });
  return FALSE;  // the close goes ahead
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->window_) return;
  // The web view and its content manager may outlive the window by a moment (a load or a bridge
  // message still under way); none of their signals may reach this object once it can go away.
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(self->content_, self);
  std::shared_ptr<GtkWebWindow> keep = std::move(self->self_while_open_);
  {
    std::lock_guard lock(self->mutex_);
    self->state_ = State::Closed;
  }
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->content_ = nullptr;
  self->raise([](WindowEvents& e, Window& w) {
    if (e.closed) e.closed(w);
  });
  if (auto impl = self->impl_.lock()) impl->window_closed(*self);
}

gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  bool resized, moved;
  {
    std::lock_guard lock(self->mutex_);
    resized = w != self->geometry_.w || h != self->geometry_.h;
    moved = x != self->geometry_.x || y != self->geometry_.y;
    self->geometry_ = {x, y, w, h};
  }
  if (resized) {
    self->raise([w, h](WindowEvents& e, Window& win) {
      if (e.resized) e.resized(win, w, h);
    });
  }
  if (moved) {
    self->raise([x, y](WindowEvents& e, Window& win) {
      if (e.moved) e.moved(win, x, y);
    });
  }
  return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static_cast<GtkWebWindow*>(data)->raise([](WindowEvents& e, Window& w) {
    if (e.loaded) e.loaded(w);
  });
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // target=_blank and window.open(): the default browser, never a second web view.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri) {
      if (auto impl = self->impl_.lock()) impl->open_external(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition =
        headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkWebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto impl = self->impl_.lock();
  // Only the page of the origin the window was opened on may call the host.
  const char* current = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!impl || !current || self->origin_.empty() || origin_of(current) != self->origin_) {
    webkit_script_message_reply_return_error_message(reply, "not allowed for this page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "unknown method");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string method = raw ? raw : "";
  g_free(raw);

  // The call may start a program or touch files: off the GUI thread, answered back on it.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // WebKit's shared script context for messages is torn down whenever it has been idle for a
  // while and made again on the next message. Holding it for the process avoids that churn, and
  // its teardown calls back into standard-library code of this program on objects built
  // without type information, which the sanitizers of the test build reject.
  if (!impl->message_context) impl->message_context = JSC_CONTEXT(g_object_ref(js));
  std::shared_ptr<ScriptBridge> bridge = self->options_.bridge;
  run_off_gui_thread([impl, bridge, method, reply, js] {
    std::string result_json, error;
    try {
      result_json = json::dump_compact(bridge->call(method));
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "bridge call failed";
    }
    impl->post(
        [reply, js, result_json, error] {
          if (error.empty()) {
            JSCValue* answer = jsc_value_new_from_json(js, result_json.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
          } else {
            webkit_script_message_reply_return_error_message(reply, error.c_str());
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        },
        // The loop has ended: the page is gone with it; the reply objects are left to the
        // process end rather than released off the GUI thread.
        {});
  });
  return TRUE;
}

// ---- downloads ----

namespace {

void delete_weak_impl(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); }

// Saves under a new name in the Downloads folder: "name.ext", "name (1).ext", ... claimed
// atomically, so two downloads of the same name never share a file.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!impl) {
    webkit_download_cancel(download);
    return TRUE;
  }
  try {
    fs::path dir = impl->options.downloads_dir;
    if (dir.empty()) {
      const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      dir = special ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
    }
    fs::create_directories(dir);
    const fs::path wanted = clean_download_name(suggested ? suggested : "");
    const std::string stem = wanted.stem().string(), ext = wanted.extension().string();
    fs::path target = dir / wanted;
    for (int n = 1; !files::create_exclusive(target); ++n) {
      if (n > 9999) throw std::runtime_error("no free name for " + wanted.string());
      target = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    }
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!uri) throw std::runtime_error("bad download path " + target.string());
    webkit_download_set_allow_overwrite(download, TRUE);  // the empty file is our own claim
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } catch (const std::exception& e) {
    impl->log(std::string("download failed: ") + e.what());
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!impl) return;
  const char* destination = webkit_download_get_destination(download);
  impl->log(std::string("download failed: ") + (error && error->message ? error->message : "") +
            (destination ? std::string(" (") + destination + ")" : std::string()));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto& owner = *static_cast<std::weak_ptr<Impl>*>(data);
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                        new std::weak_ptr<Impl>(owner), delete_weak_impl, GConnectFlags(0));
  g_signal_connect_data(download, "failed", G_CALLBACK(on_download_failed),
                        new std::weak_ptr<Impl>(owner), delete_weak_impl, GConnectFlags(0));
}

}  // namespace

// ---- facility ----

WebKitWebContext* Impl::context_for(const fs::path& profile) {
  const std::string key = profile.string();
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) throw WindowError("cannot create the browser profile " + key + ": " + ec.message());
  const std::string data_dir = (profile / "data").string();
  const std::string cache_dir = (profile / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), (profile / "cookies.sqlite").c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        new std::weak_ptr<Impl>(weak_from_this()), delete_weak_impl,
                        GConnectFlags(0));
  contexts.emplace(key, context);
  return context;
}

void Impl::window_closed(GtkWebWindow& window) {
  {
    std::lock_guard lock(mutex);
    std::erase_if(windows, [&](const std::shared_ptr<GtkWebWindow>& w) { return w.get() == &window; });
  }
  if (--open_windows <= 0 && running) gtk_main_quit();
}

void Impl::open_external(std::string uri) {
  if (!options.opener) return;
  // The opener waits for a program: not on the GUI thread while another can be had.
  run_off_gui_thread([self = shared_from_this(), uri = std::move(uri)] {
    try {
      self->options.opener->open_url(uri);
    } catch (const std::exception& e) {
      self->log("opening " + uri + " in the browser failed: " + e.what());
    }
  });
}

GtkWindowFacility::GtkWindowFacility(GtkFacilityOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->metrics = std::make_unique<GdkMetrics>(impl_);
}

GtkWindowFacility::~GtkWindowFacility() = default;

std::optional<std::string> GtkWindowFacility::unavailable_reason() {
  if (impl_->ensure_init()) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  if (impl_->unavailable) return impl_->unavailable;
  return std::string("windows can only be used from the thread that started them");
}

void GtkWindowFacility::set_app_id(std::string_view app_id) {
  if (app_id.empty()) throw WindowError("empty application id");
  const std::string id(app_id);
  g_set_prgname(id.c_str());
  gdk_set_program_class(id.c_str());
}

DisplayMetrics& GtkWindowFacility::display() { return *impl_->metrics; }

std::shared_ptr<Window> GtkWindowFacility::create_window(const WindowOptions& options) {
  if (options.width <= 0 || options.height <= 0) throw WindowError("window size must be positive");
  if (origin_of(options.url).empty()) throw WindowError("not an absolute address: " + options.url);
  auto window = std::make_shared<GtkWebWindow>(
      impl_, "window-" + std::to_string(impl_->next_uid++), options);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->windows.push_back(window);
  }
  return window;
}

void GtkWindowFacility::run(const LoopOptions& options) {
  Impl& impl = *impl_;
  if (!impl.ensure_init()) {
    throw WindowError(unavailable_reason().value_or("windows cannot be shown"));
  }
  if (impl.running) throw WindowError("the window loop is already running");
  WebKitWebContext* context = impl.context_for(options.profile_dir);
  if (options.icon) {
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(options.icon->c_str(), &error)) {
      impl.log("window icon not loaded: " + gerror_text(error, options.icon->string()));
    }
  }

  std::vector<std::shared_ptr<GtkWebWindow>> pending;
  {
    std::lock_guard lock(impl.mutex);
    pending = impl.windows;
  }
  impl.running = true;
  for (auto& window : pending) {
    if (window->begin_realize()) window->build(impl, context);
  }
  {
    // Windows destroyed before they ever opened are forgotten.
    std::lock_guard lock(impl.mutex);
    std::erase_if(impl.windows, [](const std::shared_ptr<GtkWebWindow>& w) {
      return w->state() == GtkWebWindow::State::Closed;
    });
  }
  if (impl.open_windows <= 0) {
    impl.running = false;
    return;
  }
  if (options.start) {
    // Started from inside the loop, so the callback sees a running loop.
    auto start = std::make_shared<ThreadedWork>(
        ThreadedWork{.work = options.start, .log = [weak = impl.weak_from_this()](std::string_view line) {
                                  if (auto self = weak.lock()) self->log(line);
                                }});
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, start_threaded_work, new ThreadedWorkRef(std::move(start)),
                    drop_threaded_work);
  }
  gtk_main();
  impl.running = false;
  // Tasks posted while the loop was ending are discarded now, not in a later loop.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  impl.events.drain();
}

void GtkWindowFacility::invoke(std::function<void()> task) { impl_->post(std::move(task)); }

std::optional<bool> GtkWindowFacility::animations_enabled() {
  return impl_->call_on_gui([]() -> std::optional<bool> {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::nullopt;
    gboolean enabled = TRUE;
    g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
    return enabled != FALSE;
  }).value_or(std::nullopt);
}

void GtkWindowFacility::request_close(Window& window) {
  auto* web = dynamic_cast<GtkWebWindow*>(&window);
  if (!web) return;
  impl_->post([self = web->shared_from_this()] {
    if (self->state() == GtkWebWindow::State::Live && self->widget()) {
      gtk_window_close(GTK_WINDOW(self->widget()));
    }
  });
}

void GtkWindowFacility::save_snapshot(Window& window, const fs::path& png) {
  auto* web = dynamic_cast<GtkWebWindow*>(&window);
  if (!web) throw WindowError("not a window of this facility");
  if (impl_->on_gui_thread()) throw WindowError("a snapshot cannot be waited for on the GUI thread");
  auto done = std::make_shared<std::promise<std::string>>();  // "" or the error
  std::future<std::string> result = done->get_future();
  auto self = web->shared_from_this();
  struct Job {
    std::shared_ptr<std::promise<std::string>> done;
    std::string path;
  };
  impl_->post(
      [self, done, path = png.string()] {
        if (self->state() != GtkWebWindow::State::Live || !self->view()) {
          done->set_value("the window is not open");
          return;
        }
        webkit_web_view_get_snapshot(
            self->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Job> job(static_cast<Job*>(data));
              GError* error = nullptr;
              cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
              if (!surface) {
                job->done->set_value(gerror_text(error, "snapshot failed"));
                return;
              }
              cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
              cairo_surface_destroy(surface);
              job->done->set_value(status == CAIRO_STATUS_SUCCESS
                                       ? std::string()
                                       : std::string(cairo_status_to_string(status)));
            },
            new Job{done, path});
      },
      [done] { done->set_value("the window loop is not running"); });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw WindowError("snapshot timed out");
  }
  if (std::string error = result.get(); !error.empty()) throw WindowError(error);
}

// ---- message boxes ----

bool GtkMessageBox::show(std::string_view text, std::string_view title, MessageIcon icon) noexcept {
  try {
    Impl& impl = *facility_.impl_;
    auto box = [text = std::string(text), title = std::string(title), icon] {
      GtkWidget* dialog = gtk_message_dialog_new(
          nullptr, GTK_DIALOG_MODAL,
          icon == MessageIcon::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
          text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return true;
    };
    if (impl.on_gui_thread()) return impl.ensure_init() && box();
    if (!impl.running) return false;
    // Waits as long as the user takes; answers false if the loop ends first.
    auto shown = std::make_shared<std::promise<bool>>();
    std::future<bool> result = shown->get_future();
    impl.post([shown, box] { shown->set_value(box()); }, [shown] { shown->set_value(false); });
    return result.get();
  } catch (...) {
    return false;
  }
}

}  // namespace morvat::platform
