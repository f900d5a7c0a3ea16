#include "daemon/protocol/protocol.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "orvel-agent-protocol/debug.h"

namespace orvel::daemon {

using json::Presence;

const std::string_view kCommandNames[kCommandVariantCount] = {
    "ReadAttemptArchive", "ReleaseAttemptArchive", "NegotiateProtectedInput", "NegotiateRawInput",
    "NegotiateTerminalGeometry", "Spawn", "AttachSnapshot", "Detach", "Input", "InputBoundary",
    "InputControl", "InputIfSession", "RawInputIfSession", "SubmitInput", "SubmitInputIfSession",
    "InputNoReply", "InputBoundaryNoReply", "InputControlNoReply", "OperatorInput", "SystemInput",
    "AdoptOperator", "AuthorizeServer", "ClassifyInput", "Resize", "ResizeNoReply", "RegisterViewer",
    "ActiveViewer", "TakeoverViewer", "ReleaseViewer", "Signal", "Kill", "List", "Subscribe", "Observe",
    "ObserveSnapshot", "Unobserve", "Snapshot", "SeedSnapshot", "Handoff", "HandoffAdopted",
    "SpawnAgent", "AttachAgent", "AgentInput", "AgentPermission", "AgentInterrupt", "AgentSetModel"};

const std::string_view kEventNames[kEventVariantCount] = {
    "AttemptArchive", "ProtectedInputReady", "RawInputReady", "TerminalGeometryReady", "Output",
    "Exit", "StatusChanged", "SessionCreated", "ComposerChanged", "ProviderNotice", "SessionList",
    "Ok", "Error", "Snapshot", "HandoffReady", "HandoffUnsupported", "ShuttingDown",
    "AgentSnapshot", "AgentEvent"};

namespace {

const json::TagSpec kCommandTag{"internally tagged enum Command", kCommandNames};
const json::TagSpec kEventTag{"internally tagged enum Event", kEventNames};

// "struct variant Command::Spawn", built once.
template <std::size_t N>
const std::array<std::string, N>& expectings(std::string_view enumeration, const std::string_view (&names)[N]) {
  static const std::array<std::string, N> texts = [&] {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = fmt::format("struct variant {}::{}", enumeration, names[i]);
    return out;
  }();
  return texts;
}
std::string_view command_expecting(std::size_t i) { return expectings("Command", kCommandNames)[i]; }
std::string_view event_expecting(std::size_t i) { return expectings("Event", kEventNames)[i]; }

// ---------------------------------------------------------------- value codecs

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct Codec {
  static json::Status read(json::Content c, T& out) {
    using orvel::json::decode;
    return decode(c, out);
  }
  static void write(json::Writer& w, const T& v) {
    using orvel::json::encode;
    encode(w, v);
  }
};
template <>
struct Codec<AgentProvider> {
  static json::Status read(json::Content c, AgentProvider& out) { return decode_agent_provider(c, out); }
  static void write(json::Writer& w, AgentProvider v) { serialize_agent_provider(w, v); }
};
template <>
struct Codec<std::optional<AgentProvider>> {
  static json::Status read(json::Content c, std::optional<AgentProvider>& out) {
    return decode_opt_agent_provider(c, out);
  }
  static void write(json::Writer& w, const std::optional<AgentProvider>& v) {
    if (v) {
      serialize_agent_provider(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
std::string dbg(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::debug_quote(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::string(debug_name(v));
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? "Some(" + dbg(*v) + ")" : std::string("None");
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append(dbg(v[i]));
    }
    out.push_back(']');
    return out;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.append(", ");
      first = false;
      out.append(json::debug_quote(k) + ": " + json::debug_quote(val));
    }
    out.push_back('}');
    return out;
  } else if constexpr (std::is_same_v<T, orvel::agent_protocol::AgentEvent> ||
                       std::is_same_v<T, SeqAgentEvent> || std::is_same_v<T, PermissionDecision>) {
    return orvel::agent_protocol::debug_string(v);
  } else {
    return debug_text(v);
  }
}

// ---------------------------------------------------------------- field tables

enum class Omit : std::uint8_t { Never, WhenAbsent, WhenFalse };

struct ReadFields {
  json::StructReader& r;
  template <class T>
  void operator()(std::string_view key, T& ref, Presence p, Omit = Omit::Never) {
    r.field(key, p, ref, &Codec<T>::read);
  }
};

struct WriteFields {
  json::Writer& w;
  template <class T>
  void operator()(std::string_view key, const T& ref, Presence, Omit omit = Omit::Never) {
    if constexpr (IsOptional<T>::value) {
      if (omit == Omit::WhenAbsent && !ref) return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (omit == Omit::WhenFalse && !ref) return;
    }
    w.key(key);
    Codec<T>::write(w, ref);
  }
};

struct DebugFields {
  std::string& out;
  bool first = true;
  template <class T>
  void operator()(std::string_view key, const T& ref, Presence, Omit = Omit::Never) {
    out.append(first ? " { " : ", ");
    first = false;
    out.append(key);
    out.append(": ");
    out.append(dbg(ref));
  }
};

constexpr Presence Req = Presence::Required;
constexpr Presence Opt = Presence::Optional;
constexpr Presence Trail = Presence::OptionalTrailing;
constexpr Presence Def = Presence::Defaulted;

// Commands.
template <std::size_t I, class V>
void fields(cmd::AttemptRequest<I>& x, V& v) { v("attempt_id", x.attempt_id, Req); }
template <std::size_t I, class V>
void fields(cmd::Version<I>& x, V& v) { v("version", x.version, Req); }
template <class V>
void fields(cmd::Spawn& x, V& v) {
  v("session_id", x.session_id, Req);
  v("executable", x.executable, Req);
  v("args", x.args, Req);
  v("cwd", x.cwd, Req);
  v("env", x.env, Req);
  v("cols", x.cols, Req);
  v("rows", x.rows, Req);
  v("agent_provider", x.agent_provider, Trail);
  v("agent_executable", x.agent_executable, Trail, Omit::WhenAbsent);
  v("terminal_prelude", x.terminal_prelude, Trail, Omit::WhenAbsent);
  v("operator_input_only", x.operator_input_only, Def);
}
template <class V>
void fields(cmd::AttachSnapshot& x, V& v) {
  v("session_id", x.session_id, Req);
  v("emulate_terminal", x.emulate_terminal, Def);
}
template <std::size_t I, class V>
void fields(cmd::SessionRequest<I>& x, V& v) { v("session_id", x.session_id, Req); }
template <std::size_t I, class V>
void fields(cmd::SessionInput<I>& x, V& v) {
  v("session_id", x.session_id, Req);
  v("data", x.data, Req);
}
template <std::size_t I, class V>
void fields(cmd::GuardedInput<I>& x, V& v) {
  v("session_id", x.session_id, Req);
  v("expected_pid", x.expected_pid, Req);
  v("data", x.data, Req);
}
template <class V>
void fields(cmd::RawInputIfSession& x, V& v) {
  v("session_id", x.session_id, Req);
  v("expected_pid", x.expected_pid, Req);
  v("data", x.data, Req);
  v("class", x.input_class, Req);
}
template <class V>
void fields(cmd::AuthorizeServer& x, V& v) { v("pid", x.pid, Req); }
template <class V>
void fields(cmd::ClassifyInput& x, V& v) {
  v("session_id", x.session_id, Req);
  v("operator_input_only", x.operator_input_only, Req);
}
template <std::size_t I, class V>
void fields(cmd::Resize<I>& x, V& v) {
  v("session_id", x.session_id, Req);
  v("cols", x.cols, Req);
  v("rows", x.rows, Req);
}
template <class V>
void fields(cmd::RegisterViewer& x, V& v) {
  v("session_id", x.session_id, Req);
  v("viewer_id", x.viewer_id, Req);
  v("role", x.role, Req);
  v("generation", x.generation, Req);
  v("cols", x.cols, Req);
  v("rows", x.rows, Req);
  v("visible", x.visible, Def);
}
template <class V>
void fields(cmd::Signal& x, V& v) {
  v("session_id", x.session_id, Req);
  v("signal", x.signal, Req);
}
template <class V>
void fields(cmd::SeedSnapshot& x, V& v) {
  v("session_id", x.session_id, Req);
  v("snapshot", x.snapshot, Req);
}
template <class V>
void fields(cmd::SpawnAgent& x, V& v) {
  v("session_id", x.session_id, Req);
  v("params", x.params, Req);
}
template <class V>
void fields(cmd::AttachAgent& x, V& v) {
  v("session_id", x.session_id, Req);
  v("from_seq", x.from_seq, Def);
}
template <class V>
void fields(cmd::AgentInput& x, V& v) {
  v("session_id", x.session_id, Req);
  v("text", x.text, Req);
}
template <class V>
void fields(cmd::AgentPermission& x, V& v) {
  v("session_id", x.session_id, Req);
  v("request_id", x.request_id, Req);
  v("decision", x.decision, Req);
}
template <class V>
void fields(cmd::AgentSetModel& x, V& v) {
  v("session_id", x.session_id, Req);
  v("model", x.model, Req);
}

// Events.
template <class V>
void fields(ev::AttemptArchive& x, V& v) { v("archive", x.archive, Opt); }
template <std::size_t I, class V>
void fields(ev::Version<I>& x, V& v) { v("version", x.version, Req); }
template <class V>
void fields(ev::Output& x, V& v) {
  v("session_id", x.session_id, Req);
  v("data", x.data, Req);
}
template <class V>
void fields(ev::Exit& x, V& v) {
  v("session_id", x.session_id, Req);
  v("code", x.code, Req);
  v("resume_session_id", x.resume_session_id, Opt, Omit::WhenAbsent);
  v("killed", x.killed, Def, Omit::WhenFalse);
}
template <class V>
void fields(ev::StatusChanged& x, V& v) {
  v("session_id", x.session_id, Req);
  v("status", x.status, Req);
  v("waiting_prompt_snippet", x.waiting_prompt_snippet, Trail, Omit::WhenAbsent);
}
template <class V>
void fields(ev::SessionCreated& x, V& v) { v("session_id", x.session_id, Req); }
template <class V>
void fields(ev::ComposerChanged& x, V& v) {
  v("session_id", x.session_id, Req);
  v("composer_text", x.composer_text, Opt, Omit::WhenAbsent);
  v("composer_attestation", x.composer_attestation, Req);
}
template <class V>
void fields(ev::ProviderNotice& x, V& v) {
  v("session_id", x.session_id, Req);
  v("kind", x.kind, Req);
  v("session_kind", x.session_kind, Def);
  v("agent_provider", x.agent_provider, Trail, Omit::WhenAbsent);
  v("rule_id", x.rule_id, Req);
  v("scope", x.scope, Trail, Omit::WhenAbsent);
  v("text", x.text, Req);
  v("cli_version", x.cli_version, Trail, Omit::WhenAbsent);
}
template <class V>
void fields(ev::SessionList& x, V& v) { v("sessions", x.sessions, Req); }
template <class V>
void fields(ev::Error& x, V& v) {
  v("code", x.code, Opt, Omit::WhenAbsent);
  v("message", x.message, Req);
}
template <class V>
void fields(ev::Snapshot& x, V& v) {
  v("session_id", x.session_id, Req);
  v("snapshot", x.snapshot, Req);
  v("agent_provider", x.agent_provider, Trail, Omit::WhenAbsent);
}
template <class V>
void fields(ev::HandoffReady& x, V& v) { v("sessions", x.sessions, Req); }
template <class V>
void fields(ev::AgentSnapshot& x, V& v) {
  v("session_id", x.session_id, Req);
  v("next_seq", x.next_seq, Req);
  v("events", x.events, Req);
}
template <class V>
void fields(ev::AgentEvent& x, V& v) {
  v("session_id", x.session_id, Req);
  v("seq", x.seq, Req);
  v("event", x.event, Req);
}

template <class T>
struct IsUnit : std::false_type {};
template <std::size_t I>
struct IsUnit<cmd::Unit<I>> : std::true_type {};
template <std::size_t I>
struct IsUnit<ev::Unit<I>> : std::true_type {};

// ---------------------------------------------------------------- generic steps

template <class Variant>
void write_tagged(json::Writer& w, const Variant& value, const std::string_view* names) {
  w.begin_object();
  w.serialize_field_str("type", names[value.index()]);
  std::visit(
      [&](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (!IsUnit<T>::value) {
          WriteFields wf{w};
          fields(const_cast<T&>(alt), wf);
        }
      },
      value);
  w.end_object();
}

template <class Enum, std::size_t I>
json::Status read_alternative(const json::Tagged& tagged, std::string_view expecting, Enum& out) {
  using T = std::variant_alternative_t<I, typename Enum::Variant>;
  T value{};
  if constexpr (IsUnit<T>::value) {
    if (auto s = json::read_unit_variant(tagged); !s) return s;
  } else {
    json::StructReader reader(expecting);
    ReadFields rf{reader};
    fields(value, rf);
    if (auto s = reader.read(tagged); !s) return s;
  }
  out.value.template emplace<I>(std::move(value));
  return {};
}

template <class Enum, std::size_t... I>
json::Status read_variant(const json::Tagged& tagged, std::string_view (*expecting)(std::size_t), Enum& out,
                          std::index_sequence<I...>) {
  using Reader = json::Status (*)(const json::Tagged&, std::string_view, Enum&);
  static constexpr Reader readers[] = {&read_alternative<Enum, I>...};
  return readers[tagged.variant](tagged, expecting(tagged.variant), out);
}

template <class Variant>
std::string debug_variant(const Variant& value, const std::string_view* names) {
  std::string out(names[value.index()]);
  std::visit(
      [&](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (!IsUnit<T>::value) {
          DebugFields df{out};
          fields(const_cast<T&>(alt), df);
          out.append(" }");
        }
      },
      value);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- writing

void serialize_command(json::Writer& w, const Command& command) {
  write_tagged(w, command.value, kCommandNames);
}

void serialize_event(json::Writer& w, const Event& event) { write_tagged(w, event.value, kEventNames); }

std::string command_to_json_string(const Command& command) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_command(w, command);
  return out;
}

std::string event_to_json_string(const Event& event) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_event(w, event);
  return out;
}

std::expected<void, std::string> write_event_line(int fd, const Event& event) {
  std::string line = event_to_json_string(event);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------- reading

std::expected<Command, json::Error> json_deserialize_command(json::Document& doc, std::string_view line) {
  auto tagged = doc.parse_tagged(line, kCommandTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  Command out;
  if (auto s = read_variant(*tagged, &command_expecting, out, std::make_index_sequence<kCommandVariantCount>{});
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = doc.end(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::expected<Command, json::Error> json_deserialize_command(std::string_view line) {
  // One warm document per thread: a line then costs no allocation for its tree.
  thread_local json::Document doc;
  return json_deserialize_command(doc, line);
}

std::expected<Event, json::Error> json_deserialize_event(std::string_view text, std::uint32_t depth_budget) {
  json::Document doc(json::ReadOptions{.depth_budget = depth_budget});
  auto tagged = doc.parse_tagged(text, kEventTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  Event out;
  if (auto s = read_variant(*tagged, &event_expecting, out, std::make_index_sequence<kEventVariantCount>{}); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = doc.end(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::expected<std::vector<HandoffSession>, HandoffResponseError> read_handoff_response(std::string_view line) {
  auto event = json_deserialize_event(line, 128);
  if (!event) {
    return std::unexpected(HandoffResponseError::other(fmt::format("invalid handoff response: {}", event.error().text())));
  }
  if (auto* ready = std::get_if<Event::HandoffReady>(&event->value)) return std::move(ready->sessions);
  if (auto* error = std::get_if<Event::Error>(&event->value)) {
    if (error->code == ErrorCode::HandoffVersionMismatch) {
      return std::unexpected(HandoffResponseError::version_mismatch(error->message));
    }
    return std::unexpected(HandoffResponseError::refused(error->message));
  }
  return std::unexpected(
      HandoffResponseError::other(fmt::format("unexpected handoff response: {}", debug_text(*event))));
}

std::string debug_text(const Command& command) {
  return debug_variant(command.value, kCommandNames);
}

std::string debug_text(const Event& event) { return debug_variant(event.value, kEventNames); }

}  // namespace orvel::daemon
