#pragma once
// The command-line engine of orvel-cli: a static grammar table, the matching of the
// process arguments against it, and the help pages and usage-error reports.
//
// A grammar is a tree of Command entries. A command with subcommands is a group
// (no arguments, a subcommand is required, help on standard error when given nothing);
// a command without subcommands is a leaf that owns its arguments. Matching stops at
// the first problem and yields a Stop: the text to print, its stream and the status.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::cli::args {

// Value kinds of an argument: what its words must look like.
enum class Kind : uint8_t {
  Text,             // any UTF-8 text, one value
  TextList,         // repeatable, each value split at every ","
  RepeatedText,     // repeatable, one value per occurrence
  Flag,             // no value; present means true
  Boolean,          // "true" or "false"
  OptionalBoolean,  // "true" or "false", or nothing (true)
  Choice,           // one of the listed words, case-sensitive
  Count32,          // 0 ..= 4294967295, optional leading "+"
  Count64,          // 0 ..= 18446744073709551615, optional leading "+"
  CountWord,        // as Count64, held as a machine word
  Signed64,         // -9223372036854775808 ..= 9223372036854775807, optional sign
};

struct Arg {
  std::string_view id = {};
  Kind kind = Kind::Text;
  bool required = false;
  const char* default_value = nullptr;  // held as text, checked like a typed value
  std::string_view help = {};           // empty: no help text
  std::string_view long_help = {};      // shown by --help in place of help
  std::span<const std::string_view> choices = {};
  std::string_view long_name = {};  // empty: the id with "_" written as "-"
  std::string_view alias = {};      // a visible second long name
  bool positional = false;
  bool hidden = false;
  std::string_view requires_id = {};      // given without this one: usage error
  std::string_view required_unless = {};  // required unless this one is given

  bool repeatable() const { return kind == Kind::TextList || kind == Kind::RepeatedText; }
  bool takes_value() const { return kind != Kind::Flag; }
  std::string long_option() const;  // "--task-id"
  std::string value_name() const;   // "TASK_ID"
  std::string display() const;      // "--task-id <TASK_ID>", "--json", "[TOPIC]", "<NAME>"
};

struct Command {
  std::string_view name = {};
  std::string_view about = {};
  std::string_view long_about = {};
  std::span<const Arg> args = {};
  std::span<const Command> subcommands = {};

  bool is_group() const { return !subcommands.empty(); }
};

// What matching a leaf produced: per argument (in the leaf's order) whether it was
// given and its values as text, defaults applied.
struct Matches {
  std::vector<const Command*> path;  // root first, the leaf last
  const Command* leaf = nullptr;
  std::vector<bool> given;
  std::vector<std::vector<std::string>> values;

  // Index of an argument of the leaf; a missing id is a programming error.
  size_t index_of(std::string_view id) const;
};

// The end of a run inside the parser: help (status 0, standard output), a group given
// nothing (status 2, standard error) or a usage error (status 2, standard error).
struct Stop {
  int status;
  bool to_stdout;
  std::string text;
};

// Matches args (args[0] is the program path) against the grammar rooted at root.
std::expected<Matches, Stop> match(const Command& root, std::span<const std::string> args);

// Help page of a command reached by path ("-h" short, "--help" long).
std::string render_help(std::string_view program, std::span<const Command* const> path, bool long_form);

// The program name shown in usage and help: the last path component of args[0] when
// it is valid UTF-8 and not empty, else the root's name.
std::string program_name(const Command& root, std::span<const std::string> args);

// Value conversions of matched text (the text passed its kind's check already).
uint64_t to_u64(std::string_view text);
int64_t to_i64(std::string_view text);

}  // namespace orvel::cli::args
