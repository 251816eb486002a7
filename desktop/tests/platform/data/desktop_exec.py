# Reads a desktop entry the way GLib does and prints its Exec line split
# into arguments, one per line: desktop_exec.py FILE
import sys
from gi.repository import GLib

keyfile = GLib.KeyFile()
keyfile.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
exec_line = keyfile.get_string("Desktop Entry", "Exec")
# "%%" is the field code for a plain "%"; the entry uses no other codes.
ok, argv = GLib.shell_parse_argv(exec_line.replace("%%", "%"))
sys.stdout.write("\n".join(argv))
