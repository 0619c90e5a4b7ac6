/*
 * Records the screen through the desktop's ScreenCast portal over the D-Bus session bus and
 * receives the frames from PipeWire. Calls go in order: available reads the portal's properties.
 * pick then runs CreateSession, SelectSources and Start on its own thread and reports chosen,
 * cancelled or failed. open exchanges the session for a PipeWire descriptor and builds the stream,
 * start connects it to the chosen node, and stop disconnects and closes the session. A kept
 * restore token lets a later pick skip the picker. Frames reach the task queue, and a stream error
 * is reported from a detached thread.
 */
#include "server/screen_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/files.h"
#include "server/content_sound.h"
#include "server/screen_choice.h"

namespace sonacap {
namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
constexpr guint32 MONITOR = 1;
constexpr guint32 WINDOW = 2;
constexpr guint32 CURSOR_HIDDEN = 1;
constexpr guint32 CURSOR_EMBEDDED = 2;
constexpr guint32 RESPONSE_CANCELLED = 1;
constexpr guint32 PERSIST_VERSION = 4;  // the interface's first with persist_mode
constexpr guint32 PERSISTENT = 2;       // kept until revoked, not only while this process runs

using quorvel::Cancelled;
using quorvel::Error;
using quorvel::Result;

// The failed call with GLib's error, which it frees; a refusal by the portal's owner is the
// user's "no" (the code DENIED).
Error fromGError(const char* call, GError* error) {
  Error failure{
      .call = call, .reason = error ? error->message : "failed", .status = error ? error->code : 0};
  // Only errors sent by the remote side carry a D-Bus error name, and the returned name is a new
  // string freed below.
  if (error && g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    if (name && std::strcmp(name, "org.freedesktop.portal.Error.NotAllowed") == 0) {
      failure.code = DENIED;
    }
    g_free(name);
  }
  g_clear_error(&error);
  return failure;
}

// status keeps the errno value, so callers pass a positive number; start does this by negating
// pw_stream_connect's result.
Error fromErrno(const char* call, int number) {
  return {.call = call, .reason = std::strerror(number), .status = number};
}

// Lets a Variant drop its owned reference when it leaves scope; every GVariant wrapped here comes
// from a call that returns a new reference.
struct Unref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, Unref>;

// A portal request's answer: its response code and results.
struct Answer {
  // Non-zero by default, so an Answer only reads as success once the Response signal has set code
  // to 0.
  guint32 code = 2;
  Variant results;
};

class PortalSource : public ScreenSource {
 public:
  ~PortalSource() override {
    // A joinable std::thread must be joined or detached before it is destroyed, or std::terminate
    // runs; detaching does not wait for the picker.
    if (pickThread_.joinable()) pickThread_.detach();
  }

  Result<void> available() override {
    GError* error = nullptr;
    // The bus is kept in bus_ for every later call, so available must run before pick and open.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::string message = "screen recording needs a session bus: ";
      message += error ? error->message : "none";
      g_clear_error(&error);
      return quorvel::failure(message);
    }
    // AvailableSourceTypes is the one required property: if it can't be read, the portal counts as
    // absent and its error text goes into the failure.
    const std::optional<guint32> types = property("AvailableSourceTypes", &error);
    if (!types) {
      std::string message = "screen recording needs the desktop's screen-cast portal (";
      message += SCREEN_CAST;
      message += "): ";
      message += error ? error->message : "none";
      g_clear_error(&error);
      return quorvel::failure(message);
    }
    sourceTypes_ = *types;
    // These two are optional, and 0 leaves persist_mode and cursor_mode out of SelectSources.
    version_ = property("version").value_or(0);
    cursorModes_ = property("AvailableCursorModes").value_or(0);
    return {};
  }

  // A number the portal's ScreenCast interface gives as a property; absent when it gives none.
  std::optional<guint32> property(const char* name, GError** error = nullptr) {
    // The Get reply is (v), a variant wrapping the value, hence the two unwrapping steps below;
    // the call waits at most 5000 ms.
    Variant reply(g_dbus_connection_call_sync(
        bus_, PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", SCREEN_CAST, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, error));
    if (!reply) return std::nullopt;
    Variant child(g_variant_get_child_value(reply.get(), 0));
    Variant value(g_variant_get_variant(child.get()));
    // A property of any other type counts as absent rather than being converted.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(value.get());
  }

  void pick(PickerEvents events) override {
    // The picker blocks on the portal's answers, so it runs on its own thread and reports only
    // through events.
    pickThread_ = std::thread([this, events = std::move(events)] { runPicker(events); });
  }

  Result<void> open(const StreamSettings& settings, TaskQueue& queue,
                    StreamEvents events) override {
    queue_ = &queue;
    events_ = std::move(events);
    settings_ = settings;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    // Needs the session_ that a successful pick set. The reply's handle is an index into the
    // returned fd list, not the descriptor itself.
    Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, PORTAL, PORTAL_PATH, SCREEN_CAST, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error));
    if (!reply) return fromGError("OpenPipeWireRemote", error);
    gint32 index = 0;
    g_variant_get(reply.get(), "(h)", &index);
    // g_unix_fd_list_get duplicates the descriptor, so the list can be released right after.
    const int fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
    if (fd < 0) return fromGError("g_unix_fd_list_get", error);

    // The thread loop is made here but only started in start, after the stream is connected. The
    // callbacks below then run on that loop's thread.
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("quorvel.pipewire", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    // The core talks over the portal's descriptor instead of the default PipeWire socket.
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (!core_) return fromErrno("pw_context_connect_fd", errno);
    stream_ = pw_stream_new(core_, "quorvel screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return fromErrno("pw_stream_new", errno);
    // One static table serves every instance; each C callback gets its object back from the data
    // pointer given to pw_stream_add_listener.
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* why) {
        static_cast<PortalSource*>(self)->streamState(state, why);
      };
      e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
        static_cast<PortalSource*>(self)->formatChanged(id, param);
      };
      e.process = [](void* self) { static_cast<PortalSource*>(self)->process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &streamHook_, &streamEvents, this);

    // The screen's sound opens on the same queue after the stream, and its result becomes open's
    // result.
    return sound_.open(queue, events_.sound);
  }

  void start(std::function<void(Result<void>)> done) override {
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle size = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    const spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
    const spa_fraction slowest = SPA_FRACTION(0, 1);
    // Frames per second from the interval in seconds, rounded: an interval of 0.0333 s gives
    // lround(30.03) = 30.
    const auto perSecond = static_cast<uint32_t>(std::lround(1.0 / settings_.frameInterval));
    // The rate is a range from 0/1 up to perSecond with perSecond preferred, so fewer frames may
    // come but no more are asked for.
    const spa_fraction rate = SPA_FRACTION(perSecond, 1);
    const spa_fraction fastest = SPA_FRACTION(perSecond, 1);
    // A single EnumFormat: raw video in BGRx or BGRA, where the enum's first value is its default.
    // Any size from 1x1 to 16384x16384 is accepted, with 1920x1080 preferred.
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)))};
    // Stream calls are made under the thread loop's lock, as PipeWire requires for objects driven
    // by a thread loop.
    pw_thread_loop_lock(loop_);
    // AUTOCONNECT links to node_, the node that Start reported. MAP_BUFFERS maps buffer memory so
    // process can read data.data directly.
    const int status = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node_,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop_);
    if (status < 0) {
      done(fromErrno("pw_stream_connect", -status));
      return;
    }
    // Starting the loop only after connecting means the format and frame callbacks begin on a
    // stream that is already set up.
    if (pw_thread_loop_start(loop_) < 0) {
      done(Error{.call = "pw_thread_loop_start", .reason = "failed"});
      return;
    }
    // done gets the sound's start result, so a sound failure fails the whole start.
    done(sound_.start());
  }

  void stop(std::function<void()> done) override {
    // Set first, so an error state raised while tearing down is not reported as stopped.
    stopping_ = true;
    if (loop_) {
      pw_thread_loop_lock(loop_);
      if (stream_) pw_stream_disconnect(stream_);
      pw_thread_loop_unlock(loop_);
      // pw_thread_loop_stop waits for the loop thread to end, so no process call runs after it.
      pw_thread_loop_stop(loop_);
    }
    sound_.stop();
    // Does nothing when no session was created.
    closeSession();
    // What the stream had already handed to the queue comes before done.
    queue_->async(std::move(done));
  }

 private:
  // Sends one request to the portal and waits, on this thread's main context, for the
  // Response signal that answers it.
  Result<Answer> request(GMainContext* context, const char* method,
                         const std::function<GVariant*(const std::string& token)>& parameters) {
    // The process id plus a counter makes each request's handle_token distinct: the third request
    // of process 4021 ends in 4021_3.
    const std::string token =
        "quorvel" + std::to_string(::getpid()) + "_" + std::to_string(++tokens_);
    // The portal puts a request's object at a path built from the sender name and token, so the
    // path is known before the call returns.
    const std::string path = std::string(PORTAL_PATH) + "/request/" + sender_ + "/" + token;
    Answer answer;
    bool answered = false;
    struct Box {
      Answer* answer;
      bool* answered;
    } box{&answer, &answered};
    // Subscribing before the call means a Response sent right after the reply can't be missed.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, PORTAL, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          // Runs in the thread-default main context of the subscribing thread, which request
          // iterates until answered.
          auto* box = static_cast<Box*>(data);
          GVariant* results = nullptr;
          // results arrives as a new reference, owned by the Answer from here on.
          g_variant_get(parameters, "(u@a{sv})", &box->answer->code, &results);
          box->answer->results.reset(results);
          *box->answered = true;
        },
        &box, nullptr);
    GError* error = nullptr;
    // A timeout of -1 uses GDBus's default. The reply only names the request, and the real answer
    // comes later as the signal.
    Variant reply(g_dbus_connection_call_sync(bus_, PORTAL, PORTAL_PATH, SCREEN_CAST, method,
                                              parameters(token), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
      return fromGError(method, error);
    }
    while (!answered) g_main_context_iteration(context, TRUE);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    return answer;
  }

  static Error refusedAnswer(const char* method, guint32 code, long status) {
    return {.call = method, .reason = "response " + std::to_string(code), .status = status};
  }

  Result<void> createSession(GMainContext* context) {
    // One token serves as both handle_token and session_handle_token.
    auto created = request(context, "CreateSession", [](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(token.c_str()));
      return g_variant_new("(a{sv})", &options);
    });
    if (!created) return created.error();
    if (created->code != 0) return refusedAnswer("CreateSession", created->code, created->code);
    const gchar* handle = nullptr;
    // If session_handle is missing, session_ stays empty, which makes closeSession do nothing.
    g_variant_lookup(created->results.get(), "session_handle", "&s", &handle);
    session_ = handle ? handle : "";
    return {};
  }

  // The picker: the user chooses a monitor or a window, or cancels.
  Result<std::optional<Cancelled>> selectSources(GMainContext* context,
                                                 const std::string& restoreToken) {
    // Only the monitor and window bits the portal offers are asked for, and monitors alone when it
    // offers neither. For example, sourceTypes_ 7 asks for 3, and 4 asks for 1.
    const guint32 types =
        sourceTypes_ & (MONITOR | WINDOW) ? sourceTypes_ & (MONITOR | WINDOW) : MONITOR;
    // The cursor is drawn into frames when the portal can embed it; otherwise it is hidden.
    const guint32 cursor = cursorModes_ & CURSOR_EMBEDDED ? CURSOR_EMBEDDED : CURSOR_HIDDEN;
    auto selected = request(context, "SelectSources", [&](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      // Sent only when the portal reported cursor modes at all.
      if (cursorModes_) {
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
      }
      // Remembered until the user chooses again; a token given back restores that choice.
      if (version_ >= PERSIST_VERSION && !choiceFile_.empty()) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSISTENT));
        // With an empty token the user picks afresh, yet the portal is still asked to keep the new
        // choice.
        if (!restoreToken.empty()) {
          g_variant_builder_add(&options, "{sv}", "restore_token",
                                g_variant_new_string(restoreToken.c_str()));
        }
      }
      return g_variant_new("(oa{sv})", session_.c_str(), &options);
    });
    if (!selected) return selected.error();
    if (selected->code == RESPONSE_CANCELLED) return std::optional<Cancelled>(Cancelled{});
    if (selected->code != 0) return refusedAnswer("SelectSources", selected->code, 2);
    return std::optional<Cancelled>();
  }

  // Starts the session; the chosen stream's node and size, or the user's cancel.
  Result<std::optional<Cancelled>> startSession(GMainContext* context) {
    auto started = request(context, "Start", [&](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      return g_variant_new("(osa{sv})", session_.c_str(), "", &options);
    });
    if (!started) return started.error();
    if (started->code == RESPONSE_CANCELLED) return std::optional<Cancelled>(Cancelled{});
    if (started->code != 0) return refusedAnswer("Start", started->code, 2);
    Variant streams(
        g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    // A successful Start with no stream counts as an error, not a cancel.
    if (!streams || g_variant_n_children(streams.get()) == 0) {
      return Error{.call = "Start", .reason = "no stream was chosen"};
    }
    Variant first(g_variant_get_child_value(streams.get(), 0));
    GVariant* properties = nullptr;
    // Only the first stream is used, since SelectSources asked for a single source. Its node id
    // goes to node_ for start.
    g_variant_get(first.get(), "(u@a{sv})", &node_, &properties);
    Variant props(properties);
    gint32 width = 0;
    gint32 height = 0;
    // Without a size, width and height stay 0.
    g_variant_lookup(props.get(), "size", "(ii)", &width, &height);
    content_ = {static_cast<double>(width), static_cast<double>(height), 1.0};
    chosen_ = ScreenChoice{.width = width, .height = height};
    // Without a source_type it stays 0, which never matches a kept choice's type of 1 or 2, so the
    // user picks again.
    g_variant_lookup(props.get(), "source_type", "u", &chosen_.sourceType);
    const gchar* token = nullptr;
    // Without a restore_token, chosen_.token stays empty and runPicker writes nothing.
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &token) && token) {
      chosen_.token = token;
    }
    return std::optional<Cancelled>();
  }

  // A new session with its picker (passed over when restoreToken restores a choice), started.
  Result<std::optional<Cancelled>> choose(GMainContext* context, const std::string& restoreToken) {
    // Cleared first, so a cancel or failure leaves no earlier token to be saved.
    chosen_ = {};
    if (Result<void> session = createSession(context); !session) return session.error();
    Result<std::optional<Cancelled>> outcome = selectSources(context, restoreToken);
    // Start runs only when SelectSources neither failed nor was cancelled; otherwise
    // SelectSources' outcome is returned.
    if (outcome && !*outcome) outcome = startSession(context);
    return outcome;
  }

  void closeSession() {
    if (session_.empty()) return;
    // Close is called on the session object itself, with a 2000 ms limit; its reply and error are
    // ignored.
    g_dbus_connection_call_sync(bus_, PORTAL, session_.c_str(), "org.freedesktop.portal.Session",
                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                nullptr);
    session_.clear();
  }

  // Runs the portal's requests one after the other, on a thread of its own.
  void runPicker(const PickerEvents& events) {
    // A fresh context is made thread-default so request's signal callbacks run on this thread, not
    // on the process's main loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // A unique name like ":1.42" loses its colon and has dots turned to underscores, giving
    // "1_42", the form request paths use.
    sender_ = g_dbus_connection_get_unique_name(bus_) + 1;
    for (auto& c : sender_) {
      if (c == '.') c = '_';
    }
    // A missing or malformed file gives no kept choice, and the picker shows as usual.
    const std::optional<ScreenChoice> kept =
        choiceFile_.empty() ? std::nullopt
                            : parseScreenChoice(quorvel::readFile(choiceFile_).value_or(""));
    Result<std::optional<Cancelled>> outcome = choose(context, kept ? kept->token : "");
    // A token may bring back another source than the one chosen (a monitor unplugged, a
    // window gone): then the user chooses again.
    if (kept && outcome && !*outcome && !sameSource(*kept, chosen_)) {
      // The first session is closed before the second pick creates a new one.
      closeSession();
      outcome = choose(context, "");
    }
    // Saved only after a completed choice that carries a token. The file is replaced whole, with
    // mode 0600.
    if (outcome && !*outcome && !chosen_.token.empty()) {
      // A recording goes on without it: the picker is shown the next time.
      (void)quorvel::replaceFile(choiceFile_, formatScreenChoice(chosen_), 0600);
    }
    // The context is released before the events run, so no handler sees it as the thread default.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!outcome) {
      events.failed(outcome.error());
    } else if (*outcome) {
      events.cancelled();
    } else {
      events.chosen(content_);
    }
  }

  void streamState(pw_stream_state state, const char* why) {
    // Only the first error is reported, and none once stop has begun; the exchange also marks
    // stopping_.
    if (state != PW_STREAM_STATE_ERROR || stopping_.exchange(true)) return;
    auto stopped = events_.stopped;
    const std::string message = std::string("PipeWire stream: ") + (why ? why : "error");
    // Reported from a new thread instead of the PipeWire loop thread, so a handler may call stop,
    // whose pw_thread_loop_stop can't run on the loop thread.
    std::thread([stopped, message] { stopped(quorvel::failure(message)); }).detach();
  }

  void formatChanged(uint32_t id, const spa_pod* param) {
    // Only the negotiated format matters, and its size sets the dimensions process uses.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    width_ = static_cast<int>(info.size.width);
    height_ = static_cast<int>(info.size.height);
  }

  void process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    const spa_data& data = buffer->buffer->datas[0];
    // Frames are skipped while no format has given a size, and when the buffer is empty.
    if (data.data && data.chunk->size > 0 && width_ > 0 && height_ > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
      // A stride of 0 means tightly packed 4-byte pixels: a width of 1280 gives 5120.
      const int stride = data.chunk->stride > 0 ? data.chunk->stride : width_ * 4;
      const std::size_t length =
          static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_);
      // A chunk shorter than stride times height is dropped: 5120 by 720 needs 3,686,400 bytes.
      if (length <= data.chunk->size) {
        VideoFrame frame;
        frame.time = steadySeconds();
        frame.width = width_;
        frame.height = height_;
        frame.stride = stride;
        // The pixels are copied, since the buffer returns to PipeWire below while the frame waits
        // on the queue.
        frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + length);
        queue_->async([this, frame = std::move(frame)] { events_.video(frame); });
      }
    }
    // Every dequeued buffer is given back, whether or not it made a frame.
    pw_stream_queue_buffer(stream_, buffer);
  }

  GDBusConnection* bus_ = nullptr;
  guint32 sourceTypes_ = MONITOR;
  guint32 cursorModes_ = 0;
  guint32 version_ = 0;
  // Read once at construction; when empty, there is no persistence and no kept choice.
  const std::string choiceFile_ = screenChoiceFile();
  ScreenChoice chosen_;  // what the last Start gave, with its restore token if any
  std::thread pickThread_;
  std::string session_;
  std::string sender_;  // this connection's bus name, as request paths spell it
  int tokens_ = 0;
  guint32 node_ = 0;
  ScreenContent content_;
  TaskQueue* queue_ = nullptr;
  StreamEvents events_;
  StreamSettings settings_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook streamHook_{};
  // Set by formatChanged and read by process.
  std::atomic<int> width_ = 0;
  std::atomic<int> height_ = 0;
  std::atomic<bool> stopping_ = false;
  ContentSound sound_;
};

}  // namespace

// Each call gives a separate source with its own bus, session and stream.
std::unique_ptr<ScreenSource> makePortalScreenSource() { return std::make_unique<PortalSource>(); }

}  // namespace sonacap
