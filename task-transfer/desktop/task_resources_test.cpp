// The owner's task requests against a stand-in desktop server: what each kind
// asks the desktop, what it answers the peer, and the payload bindings that
// stop a request before any desktop call.

#include "task-transfer/desktop/task_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/scripted_http.h"

namespace orvel::transfer_desktop {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedHttpServer;

class TaskRequests : public ::testing::Test {
 protected:
  TaskRequests() { runtime_.start("task-requests-test"); }

  // The answer line for the peer, or the error's text.
  std::string serve(const std::string& request_line, const std::string& payload_text, Port port,
                    DesktopCallLimits limits = {}) {
    auto request = transfer_protocol::parse_peer_request(request_line);
    auto payload = json::Value::parse(payload_text);
    if (!request || !payload) return "bad test input";
    return std::visit(
        [&](auto& r) -> std::string {
          if constexpr (requires { serve_task_request(r, *payload, port, limits); }) {
            auto result = test_support::run_for_result(runtime_.executor(),
                                                       [&]() { return serve_task_request(r, *payload, port, limits); });
            return result ? transfer_protocol::peer_response_to_json(*result) : result.error().message();
          } else {
            return "not a task request";
          }
        },
        request->value);
  }
  // The request line of `type` with `fields` (a JSON object's members).
  static std::string line(std::string_view type, std::string_view fields) {
    return fmt::format(R"({{"type":"{}","request_id":"q1","requester_peer_id":"alpha",{},"sealed_payload":"s"}})",
                       type, fields);
  }

  async::Runtime runtime_{2, async::Runtime::Layout::loop_per_thread};  // as the program runs
  ScriptedHttpServer desktop_;
};

TEST_F(TaskRequests, EachKindAsksTheDesktopOnceAndAnswers) {
  const std::uint16_t port = desktop_.port();
  struct Case {
    std::string request;
    std::string payload;
    std::string desktop_body;  // answered with status 200
    std::string head;          // the request's first line, or all of it for a GET
    std::string answer;
  };
  const std::string get_end = fmt::format(" HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  const std::vector<Case> cases = {
      {line("read_task_file", R"("task_id":"t1","path":"a.txt")"), R"({"task_id":"t1","path":"a.txt"})",
       R"({"path":"a.txt","content":"hi","size":2})", "GET /v1/tasks/t1/files/content?path=a.txt" + get_end,
       R"({"type":"read_task_file","request_id":"q1","path":"a.txt","content":"hi"})"},
      // Ids and values stay one segment or one query value.
      {line("read_task_file", R"("task_id":"../x","path":"a b&c.txt")"),
       R"({"task_id":"../x","path":"a b&c.txt","extra":1})", R"({"path":"a b&c.txt","content":""})",
       "GET /v1/tasks/..%2Fx/files/content?path=a%20b%26c.txt" + get_end,
       R"({"type":"read_task_file","request_id":"q1","path":"a b&c.txt","content":""})"},
      {line("read_task_directory", R"("task_id":"t1","path":"src","show_all_files":true,"offset":20,"limit":50)"),
       R"({"task_id":"t1","path":"src","show_all_files":true,"offset":20,"limit":50})", R"({"entries":[]})",
       "GET /v1/tasks/t1/browse?path=src&showAllFiles=true&offset=20&limit=50" + get_end,
       R"({"type":"read_task_directory","request_id":"q1","listing":{"entries":[]}})"},
      {line("read_task_diff", R"("task_id":"t1","scope":"all","mode":"split view")"),
       R"({"task_id":"t1","scope":"all","mode":"split view"})", "[1]",
       "GET /v1/tasks/t1/diff?scope=all&mode=split%20view" + get_end,
       R"({"type":"read_task_diff","request_id":"q1","diff":[1]})"},
      {line("read_task_graph", R"("task_id":"t1","from_ref":"main")"), R"({"task_id":"t1","from_ref":"main"})", "{}",
       "GET /v1/tasks/t1/graph?fromRef=main" + get_end, R"({"type":"read_task_graph","request_id":"q1","graph":{}})"},
      // A payload without from_ref binds none; the request's still shapes the path.
      {line("read_task_graph", R"("task_id":"t1","from_ref":"dev")"), R"({"task_id":"t1"})", "null",
       "GET /v1/tasks/t1/graph?fromRef=dev" + get_end,
       R"({"type":"read_task_graph","request_id":"q1","graph":null})"},
      {line("list_task_terminal_attempts", R"("task_id":"t1")"), R"({"task_id":"t1"})", "[]",
       "GET /v1/tasks/t1/terminal-attempts" + get_end,
       R"({"type":"list_task_terminal_attempts","request_id":"q1","attempts":[]})"},
      {line("read_task_terminal_archive", R"("task_id":"t1","run_id":"r/1")"), R"({"task_id":"t1","run_id":"r/1"})",
       R"("log")", "GET /v1/tasks/t1/terminal-attempts/r%2F1" + get_end,
       R"({"type":"read_task_terminal_archive","request_id":"q1","archive":"log"})"},
      {line("close_task", R"("task_id":"t1")"), R"({"task_id":"t1"})", "", "POST /v1/tasks/t1/actions/close HTTP/1.1",
       R"({"type":"close_task","request_id":"q1"})"},
      {line("advance_task_stage", R"("task_id":"t1","expected_transition_revision":"7")"),
       R"({"task_id":"t1","expected_transition_revision":"7"})", "",
       "POST /v1/tasks/t1/actions/advance-stage HTTP/1.1",
       R"({"type":"advance_task_stage","request_id":"q1"})"},
      {line("mark_task_read", R"("x":0)"), R"({"task_id":"t 2","expected_activity_revision":0})", "",
       "POST /v1/tasks/t%202/actions/mark-read HTTP/1.1", R"({"type":"mark_task_read","request_id":"q1"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.request);
    desktop_.reply(ScriptedHttpServer::json(200, c.desktop_body));
    EXPECT_EQ(serve(c.request, c.payload, port), c.answer);
    ASSERT_TRUE(desktop_.wait_requests(i + 1));
    const std::string sent = desktop_.requests()[i];
    EXPECT_EQ(c.head.starts_with("GET") ? sent : sent.substr(0, sent.find("\r\n")), c.head);
  }
  // The action bodies, in ascending member order.
  const auto sent = desktop_.requests();
  EXPECT_TRUE(sent[8].ends_with("\r\n\r\n{}")) << sent[8];
  EXPECT_TRUE(sent[9].ends_with(R"({"expectedTransitionRevision":"7","source":"operator"})")) << sent[9];
  EXPECT_TRUE(sent[10].ends_with(R"({"expectedActivityRevision":0})")) << sent[10];
}

TEST_F(TaskRequests, RefusalsNeverReachTheDesktop) {
  const std::uint16_t port = desktop_.port();
  const std::string kDot = R"(protocol error: task ID must not be "." or "..")";
  const std::string directory =
      line("read_task_directory", R"("task_id":"t1","path":"src","show_all_files":false,"offset":20,"limit":5)");
  struct Case {
    std::string request;
    std::string payload;
    std::string error;
    Port port;
  };
  const std::vector<Case> cases = {
      {directory, R"({"task_id":"t1","path":"src","show_all_files":false,"offset":10,"limit":5})",
       "protocol error: offset does not match authenticated payload", port},
      {directory, R"({"task_id":"t1","path":"src","show_all_files":false,"limit":5})",
       "protocol error: authenticated payload is missing offset", port},
      {directory, R"({"task_id":"t1","path":"src","show_all_files":"no","offset":20,"limit":5})",
       "protocol error: authenticated payload has invalid show_all_files: invalid type: string \"no\", expected a "
       "boolean",
       port},
      {directory, R"({"task_id":"t1","path":"src","show_all_files":false,"offset":20,"limit":5})",
       "protocol error: Orvel server port is not configured", std::nullopt},
      // An absent revision must be bound as null, not left out.
      {line("advance_task_stage", R"("task_id":"t1")"), R"({"task_id":"t1"})",
       "protocol error: authenticated payload is missing expected_transition_revision", port},
      {line("advance_task_stage", R"("task_id":"t1")"), R"({"task_id":"t1","expected_transition_revision":"7"})",
       "protocol error: expected_transition_revision does not match authenticated payload", port},
      {line("read_task_graph", R"("task_id":"t1")"), R"({"task_id":"t1","from_ref":"main"})",
       "protocol error: from_ref does not match authenticated payload", port},
      {line("mark_task_read", R"("x":0)"), R"({"task_id":"t1","expected_activity_revision":-1})",
       "protocol error: authenticated expected_activity_revision must not be negative", port},
      {line("read_task_terminal_archive", R"("task_id":"t1","run_id":"r\n1")"), R"({"task_id":"t1","run_id":"r\n1"})",
       "protocol error: task ID contains an ASCII control character", port},
      {line("close_task", R"("task_id":"t1")"), R"({"task_id":"t2"})",
       "protocol error: task_id does not match authenticated payload", port},
      // "." and ".." would name this or the parent directory to a server that
      // normalises paths: refused whichever call they would reach.
      {line("read_task_file", R"("task_id":".","path":"a")"), R"({"task_id":".","path":"a"})", kDot, port},
      {line("read_task_directory", R"("task_id":"..","path":"","show_all_files":false,"offset":0,"limit":5)"),
       R"({"task_id":"..","path":"","show_all_files":false,"offset":0,"limit":5})", kDot, port},
      {line("read_task_graph", R"("task_id":"..")"), R"({"task_id":".."})", kDot, port},
      {line("close_task", R"("task_id":"..")"), R"({"task_id":".."})", kDot, port},
      {line("advance_task_stage", R"("task_id":".","expected_transition_revision":null)"),
       R"({"task_id":".","expected_transition_revision":null})", kDot, port},
      {line("mark_task_read", R"("x":0)"), R"({"task_id":"..","expected_activity_revision":0})", kDot, port},
      {line("read_task_terminal_archive", R"("task_id":"t1","run_id":"..")"), R"({"task_id":"t1","run_id":".."})",
       kDot, port},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.request, c.payload, c.port), c.error) << c.request;
  EXPECT_TRUE(desktop_.requests().empty());

  // The desktop's own failures pass on unchanged; the file answer needs its shape.
  const std::string file = line("read_task_file", R"("task_id":"t1","path":"a")");
  const std::string bound = R"({"task_id":"t1","path":"a"})";
  desktop_.reply(ScriptedHttpServer::json(200, R"({"path":1,"content":"hi"})"));
  EXPECT_EQ(serve(file, bound, port), "protocol error: Orvel server task file response is missing path");
  desktop_.reply(ScriptedHttpServer::json(200, R"({"path":"a"})"));
  EXPECT_EQ(serve(file, bound, port), "protocol error: Orvel server task file response is missing content");
  desktop_.reply(ScriptedHttpServer::hang_up());
  EXPECT_EQ(serve(file, bound, port, {200ms, 1024}), "protocol error: Orvel server task file read timed out after 200ms");
}

}  // namespace
}  // namespace orvel::transfer_desktop
