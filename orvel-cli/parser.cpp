#include "orvel-cli/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "orvel-cli/text.h"

namespace orvel::cli::args {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ---------------------------------------------------------------- names

std::string join_path(std::string_view program, std::span<const Command* const> path) {
  std::string out(program);
  for (size_t i = 1; i < path.size(); ++i) {
    out.push_back(' ');
    out.append(path[i]->name);
  }
  return out;
}

bool has_long_text(const Command& c) {
  if (!c.long_about.empty()) return true;
  return std::ranges::any_of(c.args, [](const Arg& a) { return !a.hidden && !a.long_help.empty(); });
}

std::string usage_line(std::string_view program, std::span<const Command* const> path) {
  const Command& c = *path.back();
  std::string out = "Usage: " + join_path(program, path);
  if (c.is_group()) return out + " <COMMAND>";
  bool optional_options = false;
  std::string required;
  for (const Arg& a : c.args) {
    if (a.positional || a.hidden) continue;
    if (a.required) required += " " + a.display();
    else optional_options = true;
  }
  if (optional_options) out += " [OPTIONS]";
  out += required;
  for (const Arg& a : c.args)
    if (a.positional) out += " " + a.display();
  return out;
}

// ---------------------------------------------------------------- similar names

// Jaro-Winkler similarity, as used for "a similar ... exists" tips.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const size_t window = std::max<size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> am(a.size()), bm(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (bm[j] || a[i] != b[j]) continue;
      am[i] = bm[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t t = 0;
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    if (a[i] != b[j]) ++t;
    ++j;
  }
  const double m = double(matches);
  double jaro = (m / double(a.size()) + m / double(b.size()) + (m - double(t) / 2) / m) / 3;
  size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + double(prefix) * 0.1 * (1 - jaro);
}

std::optional<std::string> most_similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const std::string& c : candidates) {
    double s = similarity(word, c);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  return best;
}

// ---------------------------------------------------------------- reports

struct Failure {
  std::string message;
  std::vector<std::string> tips;
};

Stop usage_error(std::string_view program, std::span<const Command* const> path, const Failure& f) {
  std::string text = "error: " + f.message + "\n";
  if (!f.tips.empty()) {
    text += "\n";
    for (const std::string& tip : f.tips) text += "  tip: " + tip + "\n";
  }
  text += "\n" + usage_line(program, path) + "\n\nFor more information, try '--help'.\n";
  return Stop{2, false, std::move(text)};
}

// ---------------------------------------------------------------- value checks

std::optional<std::string> check_unsigned(std::string_view s, uint64_t max) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (s.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return "invalid digit found in string";
    unsigned d = unsigned(ch - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return "number too large to fit in target type";
    v = v * 10 + d;
  }
  if (v > max) return "number too large to fit in target type";
  return std::nullopt;
}

std::optional<std::string> check_signed(std::string_view s) {
  if (s.empty()) return "cannot parse integer from empty string";
  bool negative = s.front() == '-';
  std::string_view digits = s;
  if (s.front() == '-' || s.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return "invalid digit found in string";
    unsigned d = unsigned(ch - '0');
    if (v > (limit - d) / 10) {
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    }
    v = v * 10 + d;
  }
  return std::nullopt;
}

constexpr std::string_view kBoolWords[] = {"true", "false"};

std::span<const std::string_view> possible_values(const Arg& a) {
  if (a.kind == Kind::Choice) return a.choices;
  if (a.kind == Kind::Boolean || a.kind == Kind::OptionalBoolean) return kBoolWords;
  return {};
}

std::optional<Failure> check_value(const Arg& a, std::string_view value) {
  std::optional<std::string> why;
  switch (a.kind) {
    case Kind::Count32: why = check_unsigned(value, std::numeric_limits<uint32_t>::max()); break;
    case Kind::Count64:
    case Kind::CountWord: why = check_unsigned(value, std::numeric_limits<uint64_t>::max()); break;
    case Kind::Signed64: why = check_signed(value); break;
    case Kind::Boolean:
    case Kind::OptionalBoolean:
    case Kind::Choice: {
      auto words = possible_values(a);
      if (std::ranges::find(words, value) != words.end()) return std::nullopt;
      std::vector<std::string> names(words.begin(), words.end());
      Failure f{fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, a.display(),
                            fmt::join(words, ", ")),
                {}};
      if (auto near = most_similar(value, names)) f.tips.push_back(fmt::format("a similar value exists: '{}'", *near));
      return f;
    }
    default: return std::nullopt;
  }
  if (!why) return std::nullopt;
  return Failure{fmt::format("invalid value '{}' for '{}': {}", value, a.display(), *why), {}};
}

// ---------------------------------------------------------------- matching

class Matcher {
 public:
  Matcher(const Command& root, std::span<const std::string> args) : args_(args) {
    program_ = program_name(root, args);
    path_.push_back(&root);
  }

  std::expected<Matches, Stop> run() {
    for (size_t i = 1; i < args_.size(); ++i) {
      if (!is_valid_utf8(args_[i])) return std::unexpected(error({"invalid UTF-8 was detected in one or more arguments", {}}));
    }
    pos_ = 1;
    while (path_.back()->is_group()) {
      if (auto stop = descend()) return std::unexpected(std::move(*stop));
    }
    return leaf();
  }

 private:
  Stop error(const Failure& f) const { return usage_error(program_, path_, f); }
  Stop help(bool long_form) const { return Stop{0, true, render_help(program_, path_, long_form)}; }

  // One word at a group: a subcommand, help, or a refusal. Nothing at all prints the
  // group's help as an error.
  std::optional<Stop> descend() {
    const Command& group = *path_.back();
    if (pos_ >= args_.size()) return Stop{2, false, render_help(program_, path_, false)};
    const std::string& word = args_[pos_++];
    if (word == "-h") return help(false);
    if (word == "--help") return help(true);
    if (word == "help") return help_subcommand();
    if (word.size() > 1 && word.front() == '-') return error({fmt::format("unexpected argument '{}' found", word), {}});
    for (const Command& sub : group.subcommands) {
      if (sub.name == word) {
        path_.push_back(&sub);
        return std::nullopt;
      }
    }
    Failure f{fmt::format("unrecognized subcommand '{}'", word), {}};
    std::vector<std::string> names;
    for (const Command& sub : group.subcommands) names.emplace_back(sub.name);
    names.emplace_back("help");
    if (auto near = most_similar(word, names)) f.tips.push_back(fmt::format("a similar subcommand exists: '{}'", *near));
    return error(f);
  }

  // "help" followed by a subcommand path: the long help of the command it names.
  Stop help_subcommand() {
    for (; pos_ < args_.size(); ++pos_) {
      const std::string& word = args_[pos_];
      const Command& here = *path_.back();
      if (!here.is_group()) return error({fmt::format("unexpected argument '{}' found", word), {}});
      if (word == "help") {
        std::string text = fmt::format("{}\n\nUsage: {} help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
                                       kHelpAbout, join_path(program_, path_));
        return Stop{0, true, std::move(text)};
      }
      auto sub = std::ranges::find_if(here.subcommands, [&](const Command& c) { return c.name == word; });
      if (sub == here.subcommands.end()) {
        Failure f{fmt::format("unrecognized subcommand '{}'", word), {}};
        std::vector<std::string> names;
        for (const Command& c : here.subcommands) names.emplace_back(c.name);
        if (auto near = most_similar(word, names)) f.tips.push_back(fmt::format("a similar subcommand exists: '{}'", *near));
        return error(f);
      }
      path_.push_back(&*sub);
    }
    return help(true);
  }

  std::optional<size_t> find_long(std::string_view name) const {
    const Command& c = *path_.back();
    for (size_t i = 0; i < c.args.size(); ++i) {
      const Arg& a = c.args[i];
      if (a.positional) continue;
      if (a.long_option().substr(2) == name || (!a.alias.empty() && a.alias == name)) return i;
    }
    return std::nullopt;
  }

  std::optional<Failure> add_value(size_t i, std::string_view value) {
    const Arg& a = path_.back()->args[i];
    if (a.kind == Kind::TextList) {
      size_t start = 0;
      while (true) {
        size_t comma = value.find(',', start);
        m_.values[i].emplace_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return std::nullopt;
    }
    if (auto f = check_value(a, value)) return f;
    m_.values[i].emplace_back(value);
    return std::nullopt;
  }

  std::optional<Failure> option(std::string_view word) {
    const Command& c = *path_.back();
    std::string_view body = word.substr(2);
    std::optional<std::string_view> attached;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    auto found = find_long(body);
    if (!found) {
      Failure f{fmt::format("unexpected argument '{}' found", word), {}};
      std::vector<std::string> names;
      for (const Arg& a : c.args) {
        if (a.positional || a.hidden) continue;
        names.push_back(a.long_option());
        if (!a.alias.empty()) names.push_back("--" + std::string(a.alias));
      }
      if (auto near = most_similar(std::string("--") + std::string(body), names)) {
        f.tips.push_back(fmt::format("a similar argument exists: '{}'", *near));
      }
      return f;
    }
    const size_t i = *found;
    const Arg& a = c.args[i];
    if (m_.given[i] && !a.repeatable()) {
      return Failure{fmt::format("the argument '{}' cannot be used multiple times", a.display()), {}};
    }
    m_.given[i] = true;
    if (a.kind == Kind::Flag) {
      if (attached) return Failure{fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, a.display()), {}};
      m_.values[i].emplace_back("true");
      return std::nullopt;
    }
    if (attached) return add_value(i, *attached);
    const bool next_is_word = pos_ < args_.size() && !(args_[pos_].size() > 1 && args_[pos_].front() == '-');
    if (a.kind == Kind::OptionalBoolean) {
      if (next_is_word) return add_value(i, args_[pos_++]);
      m_.values[i].emplace_back("true");
      return std::nullopt;
    }
    if (!next_is_word) {
      Failure f{fmt::format("a value is required for '{}' but none was supplied", a.display()), {}};
      if (pos_ < args_.size()) {
        f.tips.push_back(fmt::format("to pass '{}' as a value, use '{}={}'", args_[pos_], a.long_option(), args_[pos_]));
      }
      return f;
    }
    return add_value(i, args_[pos_++]);
  }

  std::optional<Failure> positional(std::string_view word) {
    const Command& c = *path_.back();
    for (size_t i = 0; i < c.args.size(); ++i) {
      const Arg& a = c.args[i];
      if (!a.positional || m_.given[i]) continue;
      m_.given[i] = true;
      m_.values[i].emplace_back(word);
      return std::nullopt;
    }
    return Failure{fmt::format("unexpected argument '{}' found", word), {}};
  }

  std::expected<Matches, Stop> leaf() {
    const Command& c = *path_.back();
    m_.path = path_;
    m_.leaf = &c;
    m_.given.assign(c.args.size(), false);
    m_.values.assign(c.args.size(), {});
    bool only_positional = false;
    while (pos_ < args_.size()) {
      const std::string& word = args_[pos_++];
      std::optional<Failure> f;
      if (only_positional) {
        f = positional(word);
      } else if (word == "--") {
        only_positional = true;
      } else if (word == "-h") {
        return std::unexpected(help(false));
      } else if (word == "--help") {
        return std::unexpected(help(true));
      } else if (word.starts_with("--")) {
        f = option(word);
      } else if (word.size() > 1 && word.front() == '-') {
        f = Failure{fmt::format("unexpected argument '{}' found", word), {}};
      } else {
        f = positional(word);
      }
      if (f) return std::unexpected(error(*f));
    }
    // Requirements between arguments, then required arguments, all missing ones named.
    std::vector<std::string> missing;
    for (size_t i = 0; i < c.args.size(); ++i) {
      const Arg& a = c.args[i];
      if (!a.requires_id.empty() && m_.given[i]) {
        size_t j = m_.index_of(a.requires_id);
        if (!m_.given[j]) missing.push_back(c.args[j].display());
      }
    }
    for (size_t i = 0; i < c.args.size(); ++i) {
      const Arg& a = c.args[i];
      bool needed = a.required;
      if (!a.required_unless.empty()) needed = !m_.given[m_.index_of(a.required_unless)];
      if (needed && !m_.given[i] && std::ranges::find(missing, a.display()) == missing.end()) {
        missing.push_back(a.display());
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& m : missing) message += "\n  " + m;
      return std::unexpected(error({std::move(message), {}}));
    }
    for (size_t i = 0; i < c.args.size(); ++i) {
      const Arg& a = c.args[i];
      if (!m_.given[i] && a.default_value != nullptr) {
        if (auto f = add_value(i, a.default_value)) return std::unexpected(error(*f));
      }
    }
    return std::move(m_);
  }

  std::span<const std::string> args_;
  std::string program_;
  std::vector<const Command*> path_;
  size_t pos_ = 1;
  Matches m_;
};

// ---------------------------------------------------------------- help pages

void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out.push_back('\n');
      if (!line.empty()) out.append(indent, ' ');
    }
    out.append(line);
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string arg_notes(const Arg& a) {
  std::string notes;
  if (a.default_value != nullptr) notes += fmt::format("[default: {}]", a.default_value);
  auto words = possible_values(a);
  if (!words.empty()) {
    if (!notes.empty()) notes += " ";
    notes += fmt::format("[possible values: {}]", fmt::join(words, ", "));
  }
  if (!a.alias.empty()) {
    if (!notes.empty()) notes += " ";
    notes += fmt::format("[aliases: --{}]", a.alias);
  }
  return notes;
}

struct Row {
  std::string left;
  std::string text;  // may hold "\n\n" between paragraphs
};

// Rows side by side (short form), or each text on the lines below its row (long form).
void append_rows(std::string& out, const std::vector<Row>& rows, bool next_line) {
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& r = rows[k];
    if (next_line) {
      out += r.left;
      if (!r.text.empty()) {
        out += "\n          ";
        append_indented(out, r.text, 10);
      }
      out += "\n";
      if (k + 1 < rows.size()) out += "\n";
      continue;
    }
    out += r.left;
    if (!r.text.empty()) {
      out.append(width - r.left.size() + 2, ' ');
      append_indented(out, r.text, width + 2);
    }
    out += "\n";
  }
}

std::string join_text(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + " " + std::string(b);
}

}  // namespace

// ---------------------------------------------------------------- Arg

std::string Arg::long_option() const {
  std::string out = "--";
  if (!long_name.empty()) return out + std::string(long_name);
  for (char ch : id) out.push_back(ch == '_' ? '-' : ch);
  return out;
}

std::string Arg::value_name() const {
  std::string out;
  for (char ch : id) out.push_back(ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch);
  return out;
}

std::string Arg::display() const {
  if (positional) return required ? "<" + value_name() + ">" : "[" + value_name() + "]";
  if (kind == Kind::Flag) return long_option();
  if (kind == Kind::OptionalBoolean) return long_option() + " [<" + value_name() + ">]";
  return long_option() + " <" + value_name() + ">";
}

size_t Matches::index_of(std::string_view id) const {
  for (size_t i = 0; i < leaf->args.size(); ++i)
    if (leaf->args[i].id == id) return i;
  std::fprintf(stderr, "orvel-cli grammar: no argument `%.*s` in `%.*s`\n", int(id.size()), id.data(),
               int(leaf->name.size()), leaf->name.data());
  std::abort();
}

std::string program_name(const Command& root, std::span<const std::string> args) {
  if (args.empty()) return std::string(root.name);
  std::string_view path = args[0];
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty() || !is_valid_utf8(base)) return std::string(root.name);
  return std::string(base);
}

std::expected<Matches, Stop> match(const Command& root, std::span<const std::string> args) {
  return Matcher(root, args).run();
}

std::string render_help(std::string_view program, std::span<const Command* const> path, bool long_form) {
  const Command& c = *path.back();
  const bool long_exists = has_long_text(c);
  std::string out;
  std::string_view about = long_form && !c.long_about.empty() ? c.long_about : c.about;
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += usage_line(program, path) + "\n";

  if (c.is_group()) {
    std::vector<Row> rows;
    for (const Command& sub : c.subcommands) rows.push_back({"  " + std::string(sub.name), std::string(sub.about)});
    rows.push_back({"  help", std::string(kHelpAbout)});
    out += "\nCommands:\n";
    append_rows(out, rows, false);
  }

  const bool next_line = long_form && long_exists;
  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const Arg& a : c.args) {
    if (a.hidden) continue;
    std::string_view text = long_form && !a.long_help.empty() ? a.long_help : a.help;
    std::string notes = arg_notes(a);
    std::string full = next_line && !notes.empty() && !text.empty() ? std::string(text) + "\n\n" + notes
                                                                      : join_text(text, notes);
    if (a.positional) positionals.push_back({"  " + a.display(), std::move(full)});
    else options.push_back({"      " + a.display(), std::move(full)});
  }
  std::string help_text = "Print help";
  if (long_exists) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"  -h, --help", std::move(help_text)});

  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals, next_line);
  }
  out += "\nOptions:\n";
  append_rows(out, options, next_line);
  return out;
}

uint64_t to_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) std::abort();
  return v;
}

int64_t to_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) std::abort();
  return v;
}

}  // namespace orvel::cli::args
