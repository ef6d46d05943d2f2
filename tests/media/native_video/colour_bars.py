"""A window of eight vertical colour bars for the capture tests (GTK 3,
painted by CSS so that no cairo binding is needed).

Usage: colour_bars.py TITLE WIDTH HEIGHT
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

BARS = ["#ffffff", "#ffff00", "#00ffff", "#00ff00", "#ff00ff", "#ff0000", "#0000ff", "#000000"]

title, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
css = "".join(f".bar{i} {{ background-color: {colour}; }}" for i, colour in enumerate(BARS))
provider = Gtk.CssProvider()
provider.load_from_data(css.encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), provider,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window = Gtk.Window(title=title)
window.set_default_size(width, height)
window.move(100, 100)
row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True, spacing=0)
for i in range(len(BARS)):
    bar = Gtk.Box()
    bar.get_style_context().add_class(f"bar{i}")
    row.pack_start(bar, True, True, 0)
window.add(row)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
