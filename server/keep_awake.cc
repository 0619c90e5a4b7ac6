#include "server/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdio>
#include <string>
#include <thread>

namespace sonacap {
namespace {

constexpr int CALL_TIMEOUT_MS = 5000;
// The portal's flags: suspending and going idle.
constexpr guint32 PORTAL_SUSPEND = 4;
constexpr guint32 PORTAL_IDLE = 8;

// A bus or a service that is not there offers no inhibitor, which is said nowhere; an offered
// one that refuses is said on standard error.
bool offered(const GError* error) {
  if (error == nullptr || error->domain != G_DBUS_ERROR) return true;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
      return false;
    default:
      return true;
  }
}

void say(const char* what, GError* error) {
  if (offered(error)) {
    std::fprintf(stderr, "sonacap: the computer may sleep during the recording: %s: %s\n", what,
                 error ? error->message : "no answer");
  }
  if (error) g_error_free(error);
}

// logind's Inhibit hands back a descriptor that holds the lock until it is closed; it is kept
// open, so the process's end closes it.
void inhibitLogind(const std::string& who, const std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return g_error_free(error);
  GUnixFDList* descriptors = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", who.c_str(), why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &descriptors,
      nullptr, &error);
  if (!reply) return say("org.freedesktop.login1.Manager.Inhibit", error);
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The descriptor is taken out of the list and never closed.
  if (descriptors == nullptr || g_unix_fd_list_get(descriptors, index, &error) < 0) {
    say("org.freedesktop.login1.Manager.Inhibit", error);
  }
  if (descriptors) g_object_unref(descriptors);
}

// The portal's inhibitor lasts while its request lives, which is while this connection does:
// the connection is kept.
void inhibitPortal(const std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return g_error_free(error);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(why.c_str()));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Inhibit", "Inhibit",
      g_variant_new("(sua{sv})", "", PORTAL_SUSPEND | PORTAL_IDLE, &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) return say("org.freedesktop.portal.Inhibit.Inhibit", error);
  g_variant_unref(reply);
}

}  // namespace

void keepAwake(const std::string& who, const std::string& why) {
  std::thread([who, why] {
    inhibitLogind(who, why);
    inhibitPortal(why);
  }).detach();
}

}  // namespace sonacap
