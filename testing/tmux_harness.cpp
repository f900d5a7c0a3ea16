#include "testing/tmux_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testing/files.h"
#include "os/fd.h"
#include "os/process.h"
#include "os/utf8.h"

extern char** environ;

namespace orvel::test_support::tmux {

// The harness reads the emulator through its own types throughout.
using namespace orvel::vt;
using os::append_utf8;

namespace {

// Runs argv, returns what it printed on stdout; stderr and the exit status go
// into the error.
std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
  auto out = os::make_pipe();
  if (!out) return std::unexpected(fmt::format("pipe: {}", out.error().text()));
  auto err = os::make_pipe();
  if (!err) return std::unexpected(fmt::format("pipe: {}", err.error().text()));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);

  // tmux refuses to nest when it believes it runs inside tmux, and takes its
  // character widths from the locale: give it a UTF-8 one.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TMUX") || kv.starts_with("LC_ALL=") || kv.starts_with("LC_CTYPE=") ||
        kv.starts_with("LANG="))
      continue;
    env_store.emplace_back(kv);
  }
  env_store.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  out->write.reset();
  err->write.reset();
  if (rc != 0) return std::unexpected(fmt::format("cannot run {}: {}", args[0], std::strerror(rc)));
  // Read both pipes; stderr output is small, so read stdout fully first.
  const std::string stdout_text = os::read_all(out->read.get()).value_or("");
  std::string stderr_text = os::read_all(err->read.get()).value_or("");
  const int status = os::wait_pid(pid).value_or(-1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    while (!stderr_text.empty() && stderr_text.back() == '\n') stderr_text.pop_back();
    return std::unexpected(fmt::format("`{}` failed (status {}): {}", cmd, status, stderr_text));
  }
  return stdout_text;
}

std::atomic<unsigned> g_counter{0};

// DEC special graphics for 0x5f..0x7e.
constexpr char32_t kDecGraphics[32] = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

bool is_regional(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Parameters of one SGR sequence: groups split at ';', sub-parameters at ':'.
// -1 stands for an empty parameter.
using SgrParams = std::vector<std::vector<int>>;

SgrParams split_sgr(std::string_view p) {
  SgrParams out;
  std::vector<int> group;
  int cur = -1;
  for (char c : p) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 100000) cur = 100000;
    } else if (c == ':') {
      group.push_back(cur);
      cur = -1;
    } else if (c == ';') {
      group.push_back(cur);
      out.push_back(std::move(group));
      group.clear();
      cur = -1;
    }
  }
  group.push_back(cur);
  out.push_back(std::move(group));
  return out;
}

// Reads an extended colour (38/48/58) starting at group i; advances i past what it used.
Color extended_color(const SgrParams& g, std::size_t& i) {
  auto val = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  const auto& head = g[i];
  if (head.size() > 1) {  // colon form: 38:5:n or 38:2:[cs]:r:g:b
    if (head[1] == 5 && head.size() >= 3) return Color::palette(val(head[2]));
    if (head[1] == 2) {
      if (head.size() >= 6) return Color::from_rgb(val(head[3]), val(head[4]), val(head[5]));
      if (head.size() == 5) return Color::from_rgb(val(head[2]), val(head[3]), val(head[4]));
    }
    return Color::none();
  }
  if (i + 1 < g.size() && g[i + 1][0] == 5 && i + 2 < g.size()) {
    i += 2;
    return Color::palette(val(g[i][0]));
  }
  if (i + 1 < g.size() && g[i + 1][0] == 2 && i + 4 < g.size()) {
    i += 4;
    return Color::from_rgb(val(g[i - 2][0]), val(g[i - 1][0]), val(g[i][0]));
  }
  return Color::none();
}

void apply_sgr(Style& s, std::string_view params) {
  auto g = split_sgr(params);
  for (std::size_t i = 0; i < g.size(); ++i) {
    int p = g[i][0] < 0 ? 0 : g[i][0];
    switch (p) {
      case 0: s = Style{}; break;
      case 1: s.bold = true; break;
      case 2: s.faint = true; break;
      case 3: s.italic = true; break;
      case 4: {
        int sub = g[i].size() > 1 ? g[i][1] : 1;
        s.underline = sub >= 0 && sub <= 5 ? static_cast<Underline>(sub) : Underline::Single;
        break;
      }
      case 5:
        // tmux 3.3 writes overline as "5:3" in its captures.
        if (g[i].size() > 1 && g[i][1] == 3) s.overline = true;
        else s.blink = true;
        break;
      case 6: s.blink = true; break;
      case 7: s.inverse = true; break;
      case 8: s.invisible = true; break;
      case 9: s.strikethrough = true; break;
      case 21: s.underline = Underline::Double; break;
      case 22: s.bold = s.faint = false; break;
      case 23: s.italic = false; break;
      case 24: s.underline = Underline::None; break;
      case 25: s.blink = false; break;
      case 27: s.inverse = false; break;
      case 28: s.invisible = false; break;
      case 29: s.strikethrough = false; break;
      case 38: s.fg = extended_color(g, i); break;
      case 39: s.fg = Color::none(); break;
      case 48: s.bg = extended_color(g, i); break;
      case 49: s.bg = Color::none(); break;
      case 53: s.overline = true; break;
      case 55: s.overline = false; break;
      case 58: s.underline_color = extended_color(g, i); break;
      case 59: s.underline_color = Color::none(); break;
      default:
        if (p >= 30 && p <= 37) s.fg = Color::palette(static_cast<std::uint8_t>(p - 30));
        else if (p >= 40 && p <= 47) s.bg = Color::palette(static_cast<std::uint8_t>(p - 40));
        else if (p >= 90 && p <= 97) s.fg = Color::palette(static_cast<std::uint8_t>(p - 90 + 8));
        else if (p >= 100 && p <= 107) s.bg = Color::palette(static_cast<std::uint8_t>(p - 100 + 8));
        break;
    }
  }
}

// One captured line into cells. `style` and `acs` carry from line to line, as
// tmux writes the codes relative to the previous cell of the capture.
std::expected<Row, std::string> parse_line(std::string_view line, std::uint16_t cols, Style& style, bool& acs) {
  Row row;
  bool after_zwj = false;
  std::size_t i = 0;
  while (i < line.size()) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      if (i + 1 < line.size() && line[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
        if (j >= line.size()) return std::unexpected("unterminated escape sequence in capture");
        if (line[j] == 'm') apply_sgr(style, line.substr(i + 2, j - i - 2));
        i = j + 1;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == 0x0e) { acs = true; ++i; continue; }
    if (c == 0x0f) { acs = false; ++i; continue; }
    if (c < 0x20 || c == 0x7f) { ++i; continue; }
    utf8proc_int32_t cp32;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + i),
                              static_cast<utf8proc_ssize_t>(line.size() - i), &cp32);
    if (n <= 0) return std::unexpected(fmt::format("invalid UTF-8 in capture at byte {}", i));
    i += static_cast<std::size_t>(n);
    auto cp = static_cast<char32_t>(cp32);
    if (acs && cp >= 0x5f && cp <= 0x7e) cp = kDecGraphics[cp - 0x5f];
    int width = utf8proc_charwidth(cp32);
    // tmux keeps zero-width code points, ZWJ sequences and flag pairs in the
    // cell of the character before them.
    Cell* last = nullptr;
    for (auto it = row.cells.rbegin(); it != row.cells.rend(); ++it)
      if (!it->spacer) { last = &*it; break; }
    bool joins = false;
    if (last && (width == 0 || after_zwj)) joins = true;
    bool flag = false;  // a pair of regional indicators is one two-column flag
    if (last && is_regional(cp) && !last->text.empty()) {
      utf8proc_int32_t first;
      auto m = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(last->text.data()),
                                static_cast<utf8proc_ssize_t>(last->text.size()), &first);
      if (m > 0 && static_cast<std::size_t>(m) == last->text.size() && is_regional(static_cast<char32_t>(first)))
        joins = flag = true;
    }
    after_zwj = cp == 0x200D;
    if (joins) {
      append_utf8(last->text, cp);
      if (flag && !last->wide && last == &row.cells.back()) {
        last->wide = true;
        Cell spacer;
        spacer.spacer = true;
        spacer.style = last->style;
        row.cells.push_back(spacer);
      }
      continue;
    }
    Cell cell;
    append_utf8(cell.text, cp);
    cell.style = style;
    cell.wide = width == 2;
    row.cells.push_back(cell);
    if (cell.wide) {
      Cell spacer;
      spacer.spacer = true;
      spacer.style = style;
      row.cells.push_back(spacer);
    }
  }
  if (row.cells.size() > cols)
    return std::unexpected(fmt::format("captured line is {} cells wide, more than {}", row.cells.size(), cols));
  Cell blank;
  blank.reported = false;
  row.cells.resize(cols, blank);
  return row;
}

std::string to_utf8(std::u32string_view cps) {
  std::string s;
  for (char32_t cp : cps) append_utf8(s, cp);
  return s;
}

std::string color_text(const Color& c) {
  switch (c.kind) {
    case Color::Kind::Default: return "default";
    case Color::Kind::Palette: return fmt::format("{}", c.index);
    case Color::Kind::Rgb: return fmt::format("#{:02x}{:02x}{:02x}", c.rgb.r, c.rgb.g, c.rgb.b);
  }
  return "?";
}

std::string show_text(const std::string& t) {
  if (t.empty()) return "blank";
  return fmt::format("'{}'", t);
}

std::string_view normal_text(const std::string& t) { return t == " " ? std::string_view{} : std::string_view{t}; }

void compare_rows(const char* screen, const std::vector<Row>& want, const std::vector<Row>& got,
                  std::uint64_t history, std::size_t screen_rows, bool wrap_flags, std::vector<std::string>& out,
                  std::size_t limit) {
  std::size_t n = std::min(want.size(), got.size());
  if (screen_rows != 0) {
    n = std::min(n, screen_rows);
  } else if (want.size() != got.size()) {
    out.push_back(fmt::format("{}: {} rows expected, {} found", screen, want.size(), got.size()));
  }
  // Align at the bottom: the screens line up even when the history differs.
  std::size_t wofs = want.size() - n, gofs = got.size() - n;
  for (std::size_t k = 0; k < n && out.size() < limit; ++k) {
    const Row& a = want[wofs + k];
    const Row& b = got[gofs + k];
    std::size_t r = wofs + k;
    std::string where = r >= history ? fmt::format("{} screen row {}", screen, r - history)
                                     : fmt::format("{} history row {}", screen, r);
    if (wrap_flags && a.wrapped != b.wrapped && k + 1 < n)
      out.push_back(fmt::format("{}: wrap flag {} expected", where, a.wrapped));
    std::size_t cols = std::min(a.cells.size(), b.cells.size());
    for (std::size_t c = 0; c < cols && out.size() < limit; ++c) {
      const Cell& x = a.cells[c];
      const Cell& y = b.cells[c];
      if (x.spacer != y.spacer) {
        out.push_back(fmt::format("{} col {}: {} expected", where, c, x.spacer ? "spacer" : "no spacer"));
        continue;
      }
      if (x.spacer) continue;
      if (normal_text(x.text) != normal_text(y.text) || x.wide != y.wide) {
        out.push_back(fmt::format("{} col {}: {}{} expected, {}{} found", where, c, show_text(x.text),
                                  x.wide ? " (wide)" : "", show_text(y.text), y.wide ? " (wide)" : ""));
        continue;
      }
      if (x.reported && y.reported && x.style != y.style)
        out.push_back(fmt::format("{} col {} ({}): style {} expected, {} found", where, c, show_text(x.text),
                                  describe(x.style), describe(y.style)));
    }
  }
}

}  // namespace

std::string describe(const Style& s) {
  std::string out = fmt::format("fg={} bg={}", color_text(s.fg), color_text(s.bg));
  if (s.underline != Underline::None) out += fmt::format(" ul={}", static_cast<int>(s.underline));
  if (!s.underline_color.is_default()) out += " ulc=" + color_text(s.underline_color);
  if (s.bold) out += " bold";
  if (s.faint) out += " faint";
  if (s.italic) out += " italic";
  if (s.blink) out += " blink";
  if (s.inverse) out += " inverse";
  if (s.invisible) out += " invisible";
  if (s.strikethrough) out += " strike";
  if (s.overline) out += " overline";
  return "[" + out + "]";
}

std::expected<std::vector<Row>, std::string> parse_capture(std::string_view plain, std::string_view joined,
                                                           std::uint16_t cols) {
  std::vector<std::string_view> lines;
  while (!plain.empty()) {
    auto nl = plain.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(plain);
      break;
    }
    lines.push_back(plain.substr(0, nl));
    plain.remove_prefix(nl + 1);
  }
  std::vector<Row> rows;
  rows.reserve(lines.size());
  Style style;
  bool acs = false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto row = parse_line(lines[i], cols, style, acs);
    if (!row) return std::unexpected(fmt::format("line {}: {}", i, row.error()));
    // The joined capture is the plain one without the newlines after wrapped lines.
    if (joined.substr(pos, lines[i].size()) != lines[i])
      return std::unexpected(fmt::format("line {}: joined capture does not match", i));
    pos += lines[i].size();
    if (pos < joined.size() && joined[pos] == '\n') {
      ++pos;
    } else if (i + 1 < lines.size()) {
      row->wrapped = true;
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

bool available() { return run({"tmux", "-V"}).has_value(); }

Server::Server(std::string_view tag) {
  // The socket and the stream live in a directory of this server's own, which
  // goes with it: tmux leaves its socket file behind when it exits.
  std::string tmpl = fmt::format("/tmp/orvel-{}-XXXXXX", tag);
  if (mkdtemp(tmpl.data()) != nullptr) {
    dir_ = tmpl;
    socket_ = dir_ + "/socket";
  }
}

Server::~Server() {
  kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Server::kill() {
  if (running_) (void)run({"tmux", "-S", socket_, "kill-server"});
  running_ = false;
  if (!socket_.empty()) unlink(socket_.c_str());
  for (const std::string& path : play_files_) unlink(path.c_str());
  play_files_.clear();
}

std::expected<std::string, std::string> Server::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"tmux", "-u", "-S", socket_, "-f", "/dev/null"};
  full.insert(full.end(), args.begin(), args.end());
  return run(full);
}

std::expected<Capture, std::string> Server::play(std::string_view bytes, std::uint16_t cols, std::uint16_t rows) {
  return play(std::vector<Step>{Step{std::string(bytes)}}, cols, rows);
}

std::expected<void, std::string> Server::wait_title(const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto got = tmux({"display", "-p", "-t", "p", "#{pane_title}"});
    if (!got) return std::unexpected(got.error());
    if (*got == title + "\n") return {};
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("tmux did not show the end of the stream within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<Capture, std::string> Server::play(const std::vector<Step>& steps, std::uint16_t cols,
                                                 std::uint16_t rows) {
  if (dir_.empty()) return std::unexpected("cannot make a directory for tmux under /tmp");
  if (steps.empty()) return std::unexpected("nothing to play");
  struct Cleanup {
    Server* s;
    ~Cleanup() { s->kill(); }
  } cleanup{this};

  // The bytes go through a raw tty so that nothing is translated on the way.
  // After each step the pane shows a title of its own, and before the next
  // one it waits until the harness has resized the window and let it go on.
  // The files of a play are its own (an earlier play's go-ahead would let
  // this one run past its resize) and go when it ends.
  const unsigned run_id = g_counter.fetch_add(1);
  auto sentinel_of = [&](std::size_t i) { return fmt::format("orvel-sync-{}-{}", run_id, i); };
  auto go_of = [&](std::size_t i) { return fmt::format("{}/go{}-{}", dir_, run_id, i); };
  std::string cmd = "stty raw -echo";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string path = fmt::format("{}/stream{}-{}", dir_, run_id, i);
    play_files_.push_back(path);
    if (i > 0) play_files_.push_back(go_of(i));
    if (auto fd = os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600); !fd) {
      return std::unexpected(fmt::format("open {}: {}", path, fd.error().text()));
    } else if (auto written = os::write_all(fd->get(), steps[i].bytes); !written) {
      return std::unexpected(fmt::format("write {}: {}", path, written.error().text()));
    }
    if (i > 0) cmd += fmt::format(" && while [ ! -e '{}' ]; do sleep 0.01; done", go_of(i));
    // ST first ends any sequence or string the stream left open, so the title lands.
    cmd += fmt::format(R"( && cat '{}' && printf '\033\\\033]2;{}\033\\')", path, sentinel_of(i));
  }
  cmd += " && exec sleep 600";
  auto started = tmux({"start-server", ";", "set", "-g", "history-limit", "1000000", ";", "set", "-g", "status",
                       "off", ";", "set", "-g", "default-terminal", "tmux-256color", ";", "new-session", "-d", "-s",
                       "p", "-x", std::to_string(cols), "-y", std::to_string(rows), cmd});
  running_ = true;
  if (!started) return std::unexpected(started.error());

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const bool resize = step.cols != 0 && step.rows != 0, last = i + 1 == steps.size();
    if (!resize && last) break;
    if (auto ok = wait_title(sentinel_of(i)); !ok) return std::unexpected(ok.error());
    if (resize) {
      auto resized = tmux({"resize-window", "-t", "p", "-x", std::to_string(step.cols), "-y",
                           std::to_string(step.rows)});
      if (!resized) return std::unexpected(resized.error());
      cols = step.cols;
      rows = step.rows;
    }
    if (!last) {
      const std::string go = go_of(i + 1);
      if (auto fd = os::open(go, O_WRONLY | O_CREAT | O_TRUNC, 0600); !fd)
        return std::unexpected(fmt::format("open {}: {}", go, fd.error().text()));
    }
  }
  const std::string sentinel = sentinel_of(steps.size() - 1);

  // Each tmux client costs tens of milliseconds, so one client asks for the title,
  // the pane's state and both captures; its parts are split at a marker line.
  const std::string marker = fmt::format("orvel-vt-capture-{}", sentinel);
  auto batch = [&](std::vector<std::vector<std::string>> commands) -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (i > 0) args.insert(args.end(), {";", "display", "-p", marker, ";"});
      args.insert(args.end(), commands[i].begin(), commands[i].end());
    }
    auto out = tmux(args);
    if (!out) return std::unexpected(out.error());
    std::vector<std::string> parts;
    std::string_view rest(*out);
    const std::string sep = marker + "\n";
    for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
      auto at = rest.find(sep);
      if (at == std::string_view::npos || (at > 0 && rest[at - 1] != '\n'))
        return std::unexpected("tmux output lacks its separators");
      parts.emplace_back(rest.substr(0, at));
      rest.remove_prefix(at + sep.size());
    }
    parts.emplace_back(rest);
    return parts;
  };
  auto capture_args = [](bool saved, bool joined) {
    std::vector<std::string> a = {"capture-pane", "-p", "-e", "-N", "-t", "p"};
    if (saved) a.push_back("-a");
    else a.insert(a.end(), {"-S", "-"});
    if (joined) a.push_back("-J");
    return a;
  };

  std::vector<std::string> parts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto got = batch({{"display", "-p", "-t", "p", "#{pane_title}"},
                      {"display", "-p", "-t", "p",
                       "#{cursor_x} #{cursor_y} #{cursor_flag} #{alternate_on} #{history_size} #{pane_width} "
                       "#{pane_height}"},
                      capture_args(false, false), capture_args(false, true)});
    if (!got) return std::unexpected(got.error());
    // Once the title is there, tmux has taken in every byte before it.
    if ((*got)[0] == sentinel + "\n") {
      parts = std::move(*got);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("tmux did not show the end of the stream within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const std::string& info = parts[1];
  unsigned cx, cy, cflag, alt, pw, ph;
  unsigned long long hist;
  if (std::sscanf(info.c_str(), "%u %u %u %u %llu %u %u", &cx, &cy, &cflag, &alt, &hist, &pw, &ph) != 7)
    return std::unexpected(fmt::format("unexpected pane information: {}", info));
  if (pw != cols || ph != rows)
    return std::unexpected(fmt::format("pane is {}x{}, not {}x{}", pw, ph, cols, rows));

  Capture cap;
  cap.cols = cols;
  cap.rows = rows;
  cap.cursor_visible = cflag != 0;
  cap.alternate_active = alt != 0;
  // tmux parks the cursor one past the last column while a wrap is pending.
  cap.pending_wrap = cx >= cols;
  cap.cursor_col = static_cast<std::uint16_t>(cx >= cols ? cols - 1 : cx);
  cap.cursor_row = static_cast<std::uint16_t>(cy);

  auto all = parse_capture(parts[2], parts[3], cols);
  if (!all) return std::unexpected(all.error());
  if (all->size() != hist + rows)
    return std::unexpected(fmt::format("capture has {} rows, expected {} + {}", all->size(), hist, rows));
  cap.primary_history = hist;
  if (!cap.alternate_active) {
    cap.primary = std::move(*all);
  } else {
    // tmux keeps the primary history above the alternate screen; the primary
    // screen itself is saved aside.
    auto saved_parts = batch({capture_args(true, false), capture_args(true, true)});
    if (!saved_parts) return std::unexpected(saved_parts.error());
    auto saved = parse_capture((*saved_parts)[0], (*saved_parts)[1], cols);
    if (!saved) return std::unexpected(saved.error());
    if (saved->size() != rows) return std::unexpected(fmt::format("saved screen has {} rows", saved->size()));
    cap.primary.assign(std::make_move_iterator(all->begin()), std::make_move_iterator(all->begin() + hist));
    cap.primary.insert(cap.primary.end(), std::make_move_iterator(saved->begin()),
                       std::make_move_iterator(saved->end()));
    cap.alternate.assign(std::make_move_iterator(all->begin() + hist), std::make_move_iterator(all->end()));
  }
  return cap;
}

std::expected<void, std::string> play_terminal(Terminal& term, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    term.write(step.bytes);
    if (step.cols == 0 || step.rows == 0) continue;
    if (auto ok = term.resize(step.cols, step.rows); !ok)
      return std::unexpected(fmt::format("resize to {}x{}: {}", step.cols, step.rows, ok.error().message()));
  }
  return {};
}

std::expected<Capture, std::string> capture_terminal(const Terminal& term) {
  Capture cap;
  cap.cols = term.cols();
  cap.rows = term.rows();
  cap.cursor_col = term.cursor_col();
  cap.cursor_row = term.cursor_row();
  cap.pending_wrap = term.cursor_pending_wrap();
  cap.cursor_visible = term.cursor_visible();
  cap.alternate_active = term.active_screen() == ScreenKind::Alternate;
  RowBuffer buf;
  auto read_screen = [&](ScreenKind kind, std::uint64_t first,
                         std::vector<Row>& out) -> std::expected<void, std::string> {
    auto total = term.total_rows(kind);
    if (!total) return std::unexpected(total.error().message());
    for (std::uint64_t r = first; r < *total; ++r) {
      if (auto ok = term.read_row(kind, r, buf); !ok) return std::unexpected(ok.error().message());
      Row row;
      row.wrapped = buf.wrapped;
      row.cells.reserve(buf.cells.size());
      for (const CellInfo& ci : buf.cells) {
        Cell c;
        c.style = ci.style;
        c.spacer = ci.width == CellWidth::SpacerTail;
        c.wide = ci.width == CellWidth::Wide;
        if (!ci.is_spacer()) c.text = to_utf8(buf.text(ci));
        if (ci.width == CellWidth::SpacerHead) c.style = Style{};
        row.cells.push_back(std::move(c));
      }
      out.push_back(std::move(row));
    }
    return {};
  };
  auto total = term.total_rows(ScreenKind::Primary);
  if (!total) return std::unexpected(total.error().message());
  cap.primary_history = *total - term.rows();
  if (auto ok = read_screen(ScreenKind::Primary, 0, cap.primary); !ok) return std::unexpected(ok.error());
  if (cap.alternate_active) {
    auto alt_total = term.total_rows(ScreenKind::Alternate);
    if (!alt_total) return std::unexpected(alt_total.error().message());
    if (auto ok = read_screen(ScreenKind::Alternate, *alt_total - term.rows(), cap.alternate); !ok)
      return std::unexpected(ok.error());
  }
  return cap;
}

std::string render(const Capture& cap) {
  std::string out;
  auto rows = [&](const char* name, const std::vector<Row>& v, std::uint64_t history) {
    out += fmt::format("{}: {} rows, {} of scrollback\n", name, v.size(), history);
    for (std::size_t r = 0; r < v.size(); ++r) {
      std::string text;
      for (const Cell& c : v[r].cells) {
        if (c.spacer) continue;
        text += c.text.empty() ? " " : c.text;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += fmt::format("{:4}{}|{}\n", r, v[r].wrapped ? '+' : ' ', text);
    }
  };
  rows("primary", cap.primary, cap.primary_history);
  if (cap.alternate_active) rows("alternate", cap.alternate, 0);
  out += fmt::format("cursor row {} col {}{}{}\n", cap.cursor_row, cap.cursor_col,
                     cap.pending_wrap ? " pending-wrap" : "", cap.cursor_visible ? "" : " hidden");
  return out;
}

std::vector<std::string> compare(const Capture& want, const Capture& got, const CompareOptions& options) {
  const std::size_t limit = options.limit;
  std::vector<std::string> out;
  if (want.cols != got.cols || want.rows != got.rows) {
    out.push_back(fmt::format("size {}x{} expected, {}x{} found", want.cols, want.rows, got.cols, got.rows));
    return out;
  }
  if (want.alternate_active != got.alternate_active)
    out.push_back(fmt::format("alternate screen {} expected", want.alternate_active ? "active" : "inactive"));
  if (options.history && want.primary_history != got.primary_history)
    out.push_back(fmt::format("{} scrollback rows expected, {} found", want.primary_history, got.primary_history));
  if (want.cursor_col != got.cursor_col || want.cursor_row != got.cursor_row || want.pending_wrap != got.pending_wrap)
    out.push_back(fmt::format("cursor at row {} col {}{} expected, row {} col {}{} found", want.cursor_row,
                              want.cursor_col, want.pending_wrap ? " (pending wrap)" : "", got.cursor_row,
                              got.cursor_col, got.pending_wrap ? " (pending wrap)" : ""));
  if (want.cursor_visible != got.cursor_visible)
    out.push_back(fmt::format("cursor {} expected", want.cursor_visible ? "visible" : "hidden"));
  compare_rows("primary", want.primary, got.primary, want.primary_history, options.history ? 0 : want.rows,
               options.wrap_flags, out, limit);
  if (want.alternate_active && got.alternate_active)
    compare_rows("alternate", want.alternate, got.alternate, 0, 0, options.wrap_flags, out, limit);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string read_corpus_file(const std::string& file) {
  return read_file(std::string(ORVEL_VT_CORPUS_DIR) + "/" + file);
}

std::vector<CorpusEntry> read_corpus_manifest() {
  std::vector<CorpusEntry> out;
  std::istringstream in(read_corpus_file("manifest.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    CorpusEntry e;
    unsigned c = 0, r = 0;
    if (fields >> e.file >> c >> r) {
      e.cols = static_cast<std::uint16_t>(c);
      e.rows = static_cast<std::uint16_t>(r);
      std::string flag;
      while (fields >> flag) e.screen_only |= flag == "screen-only";
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace orvel::test_support::tmux
