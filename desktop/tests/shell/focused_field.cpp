// Prints the text field that has the keyboard focus in a program's shown
// window, read as a screen reader reads it (AT-SPI): what typed keys really
// put there. A password field gives one mask character per character, so
// its secret never leaves the program this way. One look per run: a
// connection kept between looks would have to follow the bus's events.
//
//   shell_focused_field PID
// prints place=, name=, password= (0 or 1), length= (characters) and, last,
// text=; nothing, and exits 1, when no text field of PID has the focus.

#include <atspi/atspi.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

struct FocusedField {
  std::string place;  // the field's object on the accessibility bus: tells fields apart
  std::string name;   // its accessible name
  bool password = false;
  std::string text;  // a password field's is its mask characters
  long length = 0;   // in characters
};

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref<AtspiAccessible>>;

// Errors of the bus (an object gone while it is read) count as nothing found.
struct Errors {
  GError* error = nullptr;
  GError** operator&() {
    g_clear_error(&error);
    return &error;
  }
  explicit operator bool() const { return error != nullptr; }
  ~Errors() { g_clear_error(&error); }
};

std::string taken(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  std::unique_ptr<AtspiStateSet, Unref<AtspiStateSet>> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), state);
}

bool is_text_field(AtspiRole role) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT || role == ATSPI_ROLE_TEXT;
}

std::optional<FocusedField> read_field(AtspiAccessible* a, AtspiRole role) {
  Errors errors;
  std::unique_ptr<AtspiText, Unref<AtspiText>> text(atspi_accessible_get_text_iface(a));
  if (!text) return std::nullopt;
  FocusedField field;
  field.length = atspi_text_get_character_count(text.get(), &errors);
  if (errors) return std::nullopt;
  field.text = taken(atspi_text_get_text(text.get(), 0, static_cast<gint>(field.length), &errors));
  if (errors) return std::nullopt;
  field.name = taken(atspi_accessible_get_name(a, &errors));
  field.password = role == ATSPI_ROLE_PASSWORD_TEXT;
  const AtspiObject* object = ATSPI_OBJECT(a);
  field.place = std::string(object->app != nullptr ? object->app->bus_name : "") + ":" +
                (object->path != nullptr ? object->path : "");
  return field;
}

const char* bus_of(AtspiAccessible* a) {
  const AtspiObject* object = ATSPI_OBJECT(a);
  return object->app != nullptr && object->app->bus_name != nullptr ? object->app->bus_name : "";
}

// A process stopped on purpose (a test holds a page's web process still)
// would leave every call into it waiting for the bus's time-out. Its pid
// comes from the bus itself, so asking costs the process nothing.
bool is_stopped(AtspiAccessible* a) {
  Errors errors;
  const guint pid = atspi_accessible_get_process_id(a, &errors);
  if (errors || pid == 0) return false;
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close != nullptr && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
}

std::optional<FocusedField> find_focused(AtspiAccessible* a, int depth) {
  if (depth > 64) return std::nullopt;
  Errors errors;
  const AtspiRole role = atspi_accessible_get_role(a, &errors);
  if (errors) return std::nullopt;
  // A window the program keeps hidden holds a page with a focused field of its own.
  if (role == ATSPI_ROLE_FRAME && !has_state(a, ATSPI_STATE_SHOWING)) return std::nullopt;
  if (is_text_field(role) && has_state(a, ATSPI_STATE_FOCUSED)) return read_field(a, role);
  const gint children = atspi_accessible_get_child_count(a, &errors);
  if (errors) return std::nullopt;
  for (gint i = 0; i < children; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(a, i, &errors));
    if (!child) continue;
    // A page in a process of its own: not looked into while it is stopped.
    if (std::strcmp(bus_of(child.get()), bus_of(a)) != 0 && is_stopped(child.get())) continue;
    if (auto found = find_focused(child.get(), depth + 1)) return found;
  }
  return std::nullopt;
}

std::optional<FocusedField> focused_field(pid_t program) {
  Accessible desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  Errors errors;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), &errors);
  for (gint i = 0; i < apps; ++i) {
    Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, &errors));
    if (!app || atspi_accessible_get_process_id(app.get(), &errors) != static_cast<guint>(program)) continue;
    return find_focused(app.get(), 0);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || atspi_init() != 0) return 2;
  // A busy machine answers slowly; the caller bounds the whole look.
  atspi_set_timeout(20'000, 20'000);
  const auto field = focused_field(static_cast<pid_t>(std::atol(argv[1])));
  if (!field) return 1;
  std::printf("place=%s\nname=%s\npassword=%d\nlength=%ld\ntext=%s\n", field->place.c_str(), field->name.c_str(),
              field->password ? 1 : 0, field->length, field->text.c_str());
  return 0;
}
