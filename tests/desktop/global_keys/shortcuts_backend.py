'''A GlobalShortcuts back-end of the desktop portal, for python3-dbusmock
(python3 -m dbusmock -t shortcuts_backend.py): every shortcut it is asked to
bind comes back bound to "Ctrl+M". LastSession and Binds tell the tests the
newest session handle and how many binds came in; they emit Activated and
Deactivated through the mock's EmitSignal.
'''
import dbus

BUS_NAME = 'org.freedesktop.impl.portal.desktop.vorntest'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.impl.portal.GlobalShortcuts'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.sessions = []
    mock.binds = []
    mock.AddMethods(MAIN_IFACE, [
        ('CreateSession', 'oosa{sv}', 'ua{sv}',
         'self.sessions.append(str(args[1])); '
         'self.AddObject(args[1], "org.freedesktop.impl.portal.Session", {"version": dbus.UInt32(1)}, '
         '[("Close", "", "", "self.RemoveObject(self.path)")]); '
         'ret = (dbus.UInt32(0), dbus.Dictionary({"shortcuts": dbus.Array([], signature="(sa{sv})")}, '
         'signature="sv"))'),
        ('BindShortcuts', 'ooa(sa{sv})sa{sv}', 'ua{sv}',
         'self.binds.append([str(s[0]) for s in args[2]]); '
         'ret = (dbus.UInt32(0), dbus.Dictionary({"shortcuts": dbus.Array([dbus.Struct((s[0], dbus.Dictionary('
         '{"description": s[1].get("description", ""), "trigger_description": "Ctrl+M"}, signature="sv"))) '
         'for s in args[2]], signature="(sa{sv})")}, signature="sv"))'),
        ('ListShortcuts', 'oo', 'ua{sv}', 'ret = (dbus.UInt32(0), dbus.Dictionary({}, signature="sv"))'),
        ('LastSession', '', 's', 'ret = self.sessions[-1] if self.sessions else ""'),
        ('Binds', '', 's', 'ret = repr(self.binds)'),
    ])
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(1))
