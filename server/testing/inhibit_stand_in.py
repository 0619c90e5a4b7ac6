#!/usr/bin/python3
# Stand-ins for logind's and the desktop portal's inhibitors, for tests, on the private bus at
# the address given: every inhibitor asked for and every one released is a line in the log.
# logind's is released when the descriptor it handed over is closed everywhere; the portal's
# when the caller leaves the bus.
# Usage: inhibit_stand_in.py BUS_ADDRESS LOG
import os
import sys

from gi.repository import Gio, GLib

address, log_path = sys.argv[1:3]
log = open(log_path, "a", buffering=1)

LOGIND = Gio.DBusNodeInfo.new_for_xml("""<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/>
  </method></interface></node>""").interfaces[0]
PORTAL = Gio.DBusNodeInfo.new_for_xml("""<node><interface name="org.freedesktop.portal.Inhibit">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method></interface></node>""").interfaces[0]

bus = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)


def logind_call(connection, sender, path, interface, method, parameters, invocation):
    what, who, why, mode = parameters.unpack()
    held, handed = os.pipe()
    log.write(f"logind {what}|{who}|{why}|{mode}\n")

    def released(fd, condition):
        log.write("logind released\n")
        os.close(fd)
        return False

    GLib.io_add_watch(held, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, released)
    descriptors = Gio.UnixFDList.new()
    descriptors.append(handed)  # a copy, closed with the list once sent
    os.close(handed)
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), descriptors)


def portal_call(connection, sender, path, interface, method, parameters, invocation):
    window, flags, options = parameters.unpack()
    log.write(f"portal {flags}|{options.get('reason', '')}\n")
    watches = []

    def vanished(connection, name):
        log.write("portal released\n")
        Gio.bus_unwatch_name(watches[0])

    watches.append(Gio.bus_watch_name_on_connection(bus, sender, Gio.BusNameWatcherFlags.NONE, None, vanished))
    invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/portal/desktop/request/1/quorvel",)))


bus.register_object("/org/freedesktop/login1", LOGIND, logind_call, None, None)
bus.register_object("/org/freedesktop/portal/desktop", PORTAL, portal_call, None, None)
owned = []


def acquired(connection, name):
    owned.append(name)
    if len(owned) == 2:
        log.write("ready\n")


for name in ("org.freedesktop.login1", "org.freedesktop.portal.Desktop"):
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
