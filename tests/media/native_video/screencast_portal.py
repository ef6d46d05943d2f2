"""A stand-in for xdg-desktop-portal's ScreenCast interface (a python-dbusmock
template) for the screen share's "portal" source: every request is answered
at once, as if the user picked in the dialog, Start names one PipeWire node,
and OpenPipeWireRemote hands over a socket connected to this session's own
PipeWire daemon.

Parameters: node_id (u, the node that Start names), response (u, 0 for a
pick, 1 for a cancelled dialog).

Usage: python3 -m dbusmock --session -t screencast_portal.py -p '{"node_id": 42}'
"""
import os
import socket

import dbus
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.ScreenCast"
SYSTEM_BUS = False

REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"

SETTINGS = {"node_id": 0, "response": 0}


def load(mock, parameters):
    SETTINGS["node_id"] = int(parameters.get("node_id", 0))
    SETTINGS["response"] = int(parameters.get("response", 0))
    mock.AddProperties(MAIN_IFACE, {
        "AvailableSourceTypes": dbus.UInt32(1 | 2),
        "AvailableCursorModes": dbus.UInt32(1 | 2 | 4),
        "version": dbus.UInt32(4),
    })


def _sender_part(sender):
    return sender[1:].replace(".", "_")


def _answer(mock, sender, options, response, results):
    """Creates the request object and emits its Response once the call's reply is out."""
    token = str(options.get("handle_token", "t"))
    path = f"{MAIN_OBJ}/request/{_sender_part(sender)}/{token}"

    def emit():
        mock.EmitSignalDetailed(REQUEST_IFACE, "Response", "ua{sv}",
                                [dbus.UInt32(response), dbus.Dictionary(results, signature="sv")],
                                {"path": path, "destination": sender})
        return False

    GLib.timeout_add(20, emit)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
def CreateSession(self, options, sender=None):
    token = str(options.get("session_handle_token", "s"))
    session = f"{MAIN_OBJ}/session/{_sender_part(sender)}/{token}"
    if session not in mockobject.objects:
        self.AddObject(session, SESSION_IFACE, {}, [("Close", "", "", "")])
    return _answer(self, sender, options, 0, {"session_handle": session})


@dbus.service.method(MAIN_IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
def SelectSources(self, session, options, sender=None):
    return _answer(self, sender, options, 0, {})


@dbus.service.method(MAIN_IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
def Start(self, session, parent_window, options, sender=None):
    if SETTINGS["response"] != 0:
        return _answer(self, sender, options, SETTINGS["response"], {})
    stream = dbus.Struct((dbus.UInt32(SETTINGS["node_id"]),
                          dbus.Dictionary({"source_type": dbus.UInt32(1)}, signature="sv")), signature=None)
    return _answer(self, sender, options, 0, {"streams": dbus.Array([stream], signature="(ua{sv})")})


@dbus.service.method(MAIN_IFACE, in_signature="oa{sv}", out_signature="h")
def OpenPipeWireRemote(self, session, options):
    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    remote.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
    fd = dbus.types.UnixFd(remote.fileno())  # dbus-python keeps a duplicate
    remote.close()
    return fd
