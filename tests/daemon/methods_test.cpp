// Every method of the API, called by name on the hub and on a node, with the answer that each role gives it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <set>

#include "api/pool.h"
#include "korvel/v0/account.pb.h"
#include "korvel/v0/agent.pb.h"
#include "korvel/v0/automation.pb.h"
#include "korvel/v0/model.pb.h"
#include "korvel/v0/stats.pb.h"
#include "korvel/v0/team.pb.h"
#include "rpc/api_services.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane {
namespace {

namespace protobuf = google::protobuf;

// Thrown by the message callback in call() to leave a stream early. It is told apart from real
// failures by identity, so it never shows up as a method's answer.
constexpr Sentinel ErrFirstMessage{"first message read"};

// Picks the daemon that a row is sent to and, through nameOf(), becomes part of the key by which
// the table is compared with the schema.
enum class Role { kHub, kNode };

// What a role answers: success (no code), or a code with a text that the message holds.
struct Answer {
  std::optional<Code> code;
  // The method table looks for this as a substring of the message, while the test of switched-off
  // features demands the whole message.
  std::string text;
};

// No code and no text, which is also what call() returns for success. It has to stand above kRows:
// both hold strings and are set up at run time, in the order of their definitions within the file.
const Answer kServed{};
// Builds an expected failure. With the text left out, check() compares only the code, because
// every message contains the empty string; Fails(Code::kNotFound) therefore accepts any wording of
// "not found".
Answer Fails(Code code, std::string text = "") { return {code, std::move(text)}; }
// The role's HTTP handler has no such service.
const Answer kNotMounted = Fails(Code::kUnimplemented, "404 Not Found");

// One call and the answer expected for it. A method may have several rows for the same role, as
// CreateSession has on the hub, once refused and once served. Rows share their daemons and ids, so
// what one row changes is seen by those after it.
struct Row {
  // Short names without the package: check() puts "korvel.v0." in front to find the method, and
  // the completeness test joins the two with a dot.
  std::string service, method;
  // A hub row is checked with two sets of ids, except for Shutdown and Handoff; a node row is
  // checked once.
  Role role;
  std::string request;  // JSON, with {names} of the fixture's ids
  Answer answer;
};

// The word serves both the failure traces and the keys of the completeness test, where it keeps
// the hub's row and the node's row of one method apart.
std::string nameOf(Role role) { return role == Role::kHub ? "hub" : "node"; }

// The schema files that declare services.
const std::string kMissing = "00000000-0000-4000-8000-000000000000";

// The hub's rows run twice: with a Space and windows on the node "far", so that each call is routed, and with those of
// its built-in node; `local` is always a window of the built-in node. On the node they are its own.
const std::vector<Row> kRows = {
    // SessionService
    {"SessionService", "CreateSession", Role::kHub,
     R"({"workspaceId": "{space}", "chat": {"argv": ["cat"]}, "employee": {"employeeId": "e"}})",
     Fails(Code::kPermissionDenied, "employee sessions are created via TeamService")},
    {"SessionService", "CreateSession", Role::kHub, R"({"workspaceId": "{space}", "chat": {"argv": ["cat"]}})",
     kServed},
    {"SessionService", "CreateSession", Role::kNode, R"({"workspaceId": "{space}", "chat": {"argv": ["cat"]}})",
     kServed},
    {"SessionService", "AttachSession", Role::kHub, R"({"sessionId": "{window}", "snapshot": true})", kServed},
    {"SessionService", "AttachSession", Role::kNode, R"({"sessionId": "{window}", "snapshot": true})", kServed},
    {"SessionService", "SendInput", Role::kHub, R"({"sessionId": "{window}", "data": "eAo="})", kServed},
    {"SessionService", "SendInput", Role::kNode, R"({"sessionId": "{window}", "data": "eAo="})", kServed},
    {"SessionService", "ResizeSession", Role::kHub, R"({"sessionId": "{window}", "cols": 100, "rows": 30})", kServed},
    {"SessionService", "ResizeSession", Role::kNode, R"({"sessionId": "{window}", "cols": 100, "rows": 30})", kServed},
    {"SessionService", "KillSession", Role::kHub, R"({"sessionId": "{victim}"})", kServed},
    {"SessionService", "KillSession", Role::kNode, R"({"sessionId": "{victim}"})", kServed},
    {"SessionService", "ListSessions", Role::kHub, "{}", kServed},
    {"SessionService", "ListSessions", Role::kNode, "{}", kServed},
    {"SessionService", "SearchScrollback", Role::kHub, R"({"sessionId": "{window}", "query": "x"})", kServed},
    {"SessionService", "SearchScrollback", Role::kNode, R"({"sessionId": "{window}", "query": "x"})", kServed},
    {"SessionService", "SetSessionNote", Role::kHub, R"({"sessionId": "{window}", "note": "n"})", kServed},
    {"SessionService", "SetSessionNote", Role::kNode, R"({"sessionId": "{window}", "note": "n"})", kServed},
    {"SessionService", "PrepareOpenUrl", Role::kHub, R"({"sessionId": "{window}", "url": "https://example.com/"})",
     kServed},
    {"SessionService", "PrepareOpenUrl", Role::kNode, R"({"sessionId": "{window}", "url": "https://example.com/"})",
     Fails(Code::kUnimplemented, "SessionService.PrepareOpenUrl: hub only")},
    {"SessionService", "RelayHttp", Role::kHub, R"({"sessionId": "{window}", "port": 1, "method": "GET", "path": "/"})",
     Fails(Code::kPermissionDenied)},
    {"SessionService", "RelayHttp", Role::kNode,
     R"({"sessionId": "{window}", "port": 1, "method": "GET", "path": "/"})",
     Fails(Code::kPermissionDenied, "the window has no pending link to open")},
    {"SessionService", "StageFiles", Role::kHub,
     R"({"sessionId": "{window}", "files": [{"name": "a", "data": "eA=="}]})", kServed},
    {"SessionService", "StageFiles", Role::kNode,
     R"({"sessionId": "{window}", "files": [{"name": "a", "data": "eA=="}]})", kServed},
    {"SessionService", "ForwardPort", Role::kHub, R"({"sessionId": "{local}", "port": 8080})", kServed},
    {"SessionService", "ForwardPort", Role::kNode, R"({"sessionId": "{window}", "port": 8080})",
     Fails(Code::kUnimplemented, "SessionService.ForwardPort: hub only")},
    {"SessionService", "StopForwardPort", Role::kHub, R"({"sessionId": "{local}", "port": 8080})", kServed},
    {"SessionService", "StopForwardPort", Role::kNode, R"({"sessionId": "{window}", "port": 8080})",
     Fails(Code::kUnimplemented, "SessionService.StopForwardPort: hub only")},
    {"SessionService", "AttachChat", Role::kHub, R"({"sessionId": "{chat}"})", kServed},
    {"SessionService", "AttachChat", Role::kNode, R"({"sessionId": "{chat}"})", kServed},
    {"SessionService", "SendChatMessage", Role::kHub, R"({"sessionId": "{chat}", "text": "hi"})", kServed},
    {"SessionService", "SendChatMessage", Role::kNode, R"({"sessionId": "{chat}", "text": "hi"})", kServed},
    {"SessionService", "RespondChatPermission", Role::kHub, R"({"sessionId": "{chat}"})",
     Fails(Code::kInvalidArgument)},
    {"SessionService", "RespondChatPermission", Role::kNode, R"({"sessionId": "{chat}"})",
     Fails(Code::kInvalidArgument)},
    {"SessionService", "CancelChatTurn", Role::kHub, R"({"sessionId": "{chat}"})", kServed},
    {"SessionService", "CancelChatTurn", Role::kNode, R"({"sessionId": "{chat}"})", kServed},
    {"SessionService", "SetChatConfigOption", Role::kHub, R"({"sessionId": "{chat}"})", Fails(Code::kInvalidArgument)},
    {"SessionService", "SetChatConfigOption", Role::kNode, R"({"sessionId": "{chat}"})", Fails(Code::kInvalidArgument)},
    {"SessionService", "ReadChatLog", Role::kHub, R"({"agent": "claude", "agentSessionId": "{conversation}"})",
     Fails(Code::kPermissionDenied)},
    {"SessionService", "ReadChatLog", Role::kNode, R"({"agent": "claude", "agentSessionId": "{conversation}"})",
     kServed},
    {"SessionService", "SyncEmployeeMemory", Role::kHub, R"({"employeeId": "e"})", Fails(Code::kPermissionDenied)},
    {"SessionService", "SyncEmployeeMemory", Role::kNode, R"({"employeeId": "e"})", kServed},
    {"SessionService", "SyncTeamRequests", Role::kHub, "{}", Fails(Code::kPermissionDenied)},
    {"SessionService", "SyncTeamRequests", Role::kNode, "{}", kServed},

    // WorkspaceService
    {"WorkspaceService", "CreateWorkspace", Role::kHub, R"({"profile": {"name": "made"}, "nodeId": "far"})", kServed},
    {"WorkspaceService", "CreateWorkspace", Role::kNode, R"({"profile": {"name": "made"}})", kServed},
    {"WorkspaceService", "OpenWorkspace", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"WorkspaceService", "OpenWorkspace", Role::kNode, R"({"workspaceId": "{space}"})", kServed},
    {"WorkspaceService", "UpdateLayout", Role::kHub, R"({"workspaceId": "{space}", "layout": "l"})", kServed},
    {"WorkspaceService", "UpdateLayout", Role::kNode, R"({"workspaceId": "{space}", "layout": "l"})", kServed},
    {"WorkspaceService", "ListWorkspaces", Role::kHub, "{}", kServed},
    {"WorkspaceService", "ListWorkspaces", Role::kNode, "{}", kServed},
    {"WorkspaceService", "UpdateWorkspace", Role::kHub, R"({"workspaceId": "{space}", "name": "renamed"})", kServed},
    {"WorkspaceService", "UpdateWorkspace", Role::kNode, R"({"workspaceId": "{space}", "name": "renamed"})", kServed},
    {"WorkspaceService", "CloseWorkspace", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"WorkspaceService", "CloseWorkspace", Role::kNode, R"({"workspaceId": "{space}"})", kServed},
    {"WorkspaceService", "DeleteWorkspace", Role::kHub, R"({"workspaceId": "{spare}"})", kServed},
    {"WorkspaceService", "DeleteWorkspace", Role::kNode, R"({"workspaceId": "{spare}"})", kServed},
    {"WorkspaceService", "ListNodes", Role::kHub, "{}", kServed},
    {"WorkspaceService", "ListNodes", Role::kNode, "{}",
     Fails(Code::kUnimplemented, "WorkspaceService.ListNodes: ask the hub")},
    {"WorkspaceService", "AddServer", Role::kHub, R"({"sshTarget": "-oProxyCommand=x"})",
     Fails(Code::kInvalidArgument)},
    {"WorkspaceService", "AddServer", Role::kNode, R"({"sshTarget": "h"})",
     Fails(Code::kUnimplemented, "WorkspaceService.AddServer: ask the hub")},
    {"WorkspaceService", "RemoveServer", Role::kHub, R"({"nodeId": "nowhere"})",
     Fails(Code::kNotFound, R"(server "nowhere" is not connected)")},
    {"WorkspaceService", "RemoveServer", Role::kNode, R"({"nodeId": "nowhere"})",
     Fails(Code::kUnimplemented, "WorkspaceService.RemoveServer: ask the hub")},

    // StatsService
    {"StatsService", "GetUsageStats", Role::kHub, "{}", kServed},
    {"StatsService", "GetUsageStats", Role::kNode, "{}", kServed},
    {"StatsService", "GetHostStats", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"StatsService", "GetHostStats", Role::kNode, R"({"workspaceId": "{space}"})", kServed},
    {"StatsService", "GetAgentLimits", Role::kHub, "{}", kServed},
    {"StatsService", "GetAgentLimits", Role::kNode, "{}", kServed},
    {"StatsService", "SetKeepAwake", Role::kHub, R"({"enabled": false})", kServed},
    {"StatsService", "SetKeepAwake", Role::kNode, R"({"enabled": false})", kServed},

    // AgentService
    {"AgentService", "ListAgents", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"AgentService", "ListAgents", Role::kNode, R"({"workspaceId": "{space}"})", kServed},
    {"AgentService", "ListAgentSessions", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"AgentService", "ListAgentSessions", Role::kNode, R"({"workspaceId": "{space}"})", kServed},
    {"AgentService", "SearchAgentSessions", Role::kHub, R"({"workspaceId": "{space}", "query": "x"})", kServed},
    {"AgentService", "SearchAgentSessions", Role::kNode, R"({"workspaceId": "{space}", "query": "x"})", kServed},
    {"AgentService", "StartAgentInstall", Role::kHub, R"({"workspaceId": "{space}", "bin": "nothing"})",
     Fails(Code::kInvalidArgument, R"(unknown agent "nothing")")},
    {"AgentService", "StartAgentInstall", Role::kNode, R"({"workspaceId": "{space}", "bin": "nothing"})",
     Fails(Code::kInvalidArgument, R"(unknown agent "nothing")")},
    {"AgentService", "GetAgentInstall", Role::kHub, R"({"workspaceId": "{space}", "installId": "i"})",
     Fails(Code::kNotFound, R"(install "i" not found)")},
    {"AgentService", "GetAgentInstall", Role::kNode, R"({"workspaceId": "{space}", "installId": "i"})",
     Fails(Code::kNotFound, R"(install "i" not found)")},

    // RunService
    {"RunService", "StartRun", Role::kHub, "{}", kNotMounted},
    {"RunService", "StartRun", Role::kNode, R"({"spec": {}})", Fails(Code::kInvalidArgument, "invalid run spec")},
    {"RunService", "GetRunStatus", Role::kHub, "{}", kNotMounted},
    {"RunService", "GetRunStatus", Role::kNode, R"({"runId": "r"})", Fails(Code::kNotFound)},
    {"RunService", "StopRun", Role::kHub, "{}", kNotMounted},
    {"RunService", "StopRun", Role::kNode, R"({"runId": "r"})", kServed},
    {"RunService", "CleanupRun", Role::kHub, "{}", kNotMounted},
    {"RunService", "CleanupRun", Role::kNode, R"({"runId": "r"})", kServed},
    {"RunService", "SyncAgentRequests", Role::kHub, "{}", kNotMounted},
    {"RunService", "SyncAgentRequests", Role::kNode, "{}", kServed},

    // EventService
    {"EventService", "Handshake", Role::kHub, R"({"clientProtocol": 1})", kServed},
    {"EventService", "Handshake", Role::kNode, R"({"clientProtocol": 1})", kServed},
    {"EventService", "Subscribe", Role::kHub, "{}", kServed},
    {"EventService", "Subscribe", Role::kNode, "{}", Fails(Code::kUnimplemented, "EventService.Subscribe: v0.5")},
    {"EventService", "Shutdown", Role::kHub, "{}", kServed},
    {"EventService", "Shutdown", Role::kNode, "{}", kServed},
    {"EventService", "Handoff", Role::kHub, R"({"binaryPath": "{next}"})", kServed},
    {"EventService", "Handoff", Role::kNode, R"({"binaryPath": "{next}"})", kServed},
    {"EventService", "GetAppUpdate", Role::kHub, "{}",
     Fails(Code::kUnimplemented, "EventService.GetAppUpdate: not supported by this daemon")},
    {"EventService", "GetAppUpdate", Role::kNode, "{}",
     Fails(Code::kUnimplemented, "EventService.GetAppUpdate: hub only")},

    // AccountService
    {"AccountService", "StartLogin", Role::kHub, "{}", kServed},
    {"AccountService", "StartLogin", Role::kNode, "{}", kNotMounted},
    {"AccountService", "AuthStatus", Role::kHub, "{}", kServed},
    {"AccountService", "AuthStatus", Role::kNode, "{}", kNotMounted},
    {"AccountService", "Logout", Role::kHub, "{}", kServed},
    {"AccountService", "Logout", Role::kNode, "{}", kNotMounted},
    {"AccountService", "SetTelemetry", Role::kHub, R"({"enabled": false})", kServed},
    {"AccountService", "SetTelemetry", Role::kNode, R"({"enabled": false})", kNotMounted},

    // AutomationService
    {"AutomationService", "ListAutomations", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"AutomationService", "ListAutomations", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "SaveAutomation", Role::kHub, "{}", Fails(Code::kInvalidArgument)},
    {"AutomationService", "SaveAutomation", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "DeleteAutomation", Role::kHub, R"({"id": "a"})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "DeleteAutomation", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "RunAutomation", Role::kHub, R"({"id": "a"})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "RunAutomation", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "ListRuns", Role::kHub, R"({"inbox": true})", kServed},
    {"AutomationService", "ListRuns", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "GetRun", Role::kHub, R"({"id": "r"})", Fails(Code::kNotFound)},
    {"AutomationService", "GetRun", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "CancelRun", Role::kHub, R"({"id": "r"})", Fails(Code::kNotFound)},
    {"AutomationService", "CancelRun", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "ApproveProposal", Role::kHub, R"({"id": "a"})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "ApproveProposal", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "RejectProposal", Role::kHub, R"({"id": "a"})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "RejectProposal", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "ProposeAutomation", Role::kHub, "{}", Fails(Code::kInvalidArgument)},
    {"AutomationService", "ProposeAutomation", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "ValidateAutomation", Role::kHub, R"({"workspaceId": "{space}", "spec": "name: x\n"})",
     kServed},
    {"AutomationService", "ValidateAutomation", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "ListAutomationVersions", Role::kHub, R"({"automationId": "a"})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "ListAutomationVersions", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "RestoreAutomationVersion", Role::kHub, R"({"automationId": "a", "revision": 1})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "RestoreAutomationVersion", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "DeleteAutomationVersions", Role::kHub, R"({"automationId": "a", "revisions": [1]})",
     Fails(Code::kNotFound, R"(automation "a" not found)")},
    {"AutomationService", "DeleteAutomationVersions", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "DrainRun", Role::kHub, R"({"id": "r"})", Fails(Code::kNotFound)},
    {"AutomationService", "DrainRun", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "GetAutomationSettings", Role::kHub, "{}", kServed},
    {"AutomationService", "GetAutomationSettings", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "SetAutomationSettings", Role::kHub, R"({"settings": {}})", kServed},
    {"AutomationService", "SetAutomationSettings", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "MarkRunsRead", Role::kHub, R"({"all": true})", kServed},
    {"AutomationService", "MarkRunsRead", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "GetSpaceAutomationSettings", Role::kHub, R"({"workspaceId": "{space}"})", kServed},
    {"AutomationService", "GetSpaceAutomationSettings", Role::kNode, "{}", kNotMounted},
    {"AutomationService", "SetSpaceAutomationSettings", Role::kHub, R"({"settings": {"workspaceId": "{space}"}})",
     kServed},
    {"AutomationService", "SetSpaceAutomationSettings", Role::kNode, "{}", kNotMounted},

    // TeamService
    {"TeamService", "ListEmployees", Role::kHub, "{}", kServed},
    {"TeamService", "ListEmployees", Role::kNode, "{}", kNotMounted},
    {"TeamService", "GetEmployee", Role::kHub, R"({"id": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "GetEmployee", Role::kNode, "{}", kNotMounted},
    {"TeamService", "SaveEmployee", Role::kHub, "{}", Fails(Code::kInvalidArgument)},
    {"TeamService", "SaveEmployee", Role::kNode, "{}", kNotMounted},
    {"TeamService", "DeleteEmployee", Role::kHub, R"({"id": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "DeleteEmployee", Role::kNode, "{}", kNotMounted},
    {"TeamService", "OpenEmployee", Role::kHub, R"({"id": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "OpenEmployee", Role::kNode, "{}", kNotMounted},
    {"TeamService", "AttachTimeline", Role::kHub, R"({"employeeId": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "AttachTimeline", Role::kNode, "{}", kNotMounted},
    {"TeamService", "StartNewContext", Role::kHub, R"({"employeeId": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "StartNewContext", Role::kNode, "{}", kNotMounted},
    {"TeamService", "SearchEmployeeHistory", Role::kHub, R"({"employeeId": "e", "query": "x"})",
     Fails(Code::kNotFound)},
    {"TeamService", "SearchEmployeeHistory", Role::kNode, "{}", kNotMounted},
    {"TeamService", "ReadEmployeeHistory", Role::kHub, R"({"employeeId": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "ReadEmployeeHistory", Role::kNode, "{}", kNotMounted},
    {"TeamService", "RunMemoryTidy", Role::kHub, R"({"employeeId": "e"})", Fails(Code::kNotFound)},
    {"TeamService", "RunMemoryTidy", Role::kNode, "{}", kNotMounted},
    {"TeamService", "ListMemoryJournal", Role::kHub, R"({"employeeId": "e"})",
     Fails(Code::kNotFound, "employee e not found")},
    {"TeamService", "ListMemoryJournal", Role::kNode, "{}", kNotMounted},

    // ModelService
    {"ModelService", "ListModels", Role::kHub, "{}", Fails(Code::kUnimplemented, "voice models are off on this hub")},
    {"ModelService", "ListModels", Role::kNode, "{}", kNotMounted},
    {"ModelService", "DownloadModel", Role::kHub, R"({"id": "m"})",
     Fails(Code::kUnimplemented, "voice models are off on this hub")},
    {"ModelService", "DownloadModel", Role::kNode, "{}", kNotMounted},
    {"ModelService", "DeleteModel", Role::kHub, R"({"id": "m"})",
     Fails(Code::kUnimplemented, "voice models are off on this hub")},
    {"ModelService", "DeleteModel", Role::kNode, "{}", kNotMounted},
};

// Makes the actual answer readable in a failed expectation. Success gets a word of its own, since
// there is no code to dereference then.
std::string describe(const Answer& answer) {
  return answer.code ? fmt::format("code {} \"{}\"", static_cast<int>(*answer.code), answer.text) : "success";
}

// Calls the method by name: a stream until its first message or its end.
Answer call(const TestDaemon& daemon, const protobuf::MethodDescriptor& method, std::string_view json) {
  // The generated factory supplies a prototype for each message type compiled into the program, so
  // one function can call any method without naming its C++ types. New() hands over a fresh
  // message that the caller owns, hence the unique_ptr around each.
  protobuf::MessageFactory& factory = *protobuf::MessageFactory::generated_factory();
  const std::unique_ptr<protobuf::Message> request(factory.GetPrototype(method.input_type())->New());
  const std::unique_ptr<protobuf::Message> response(factory.GetPrototype(method.output_type())->New());
  // Unknown fields are refused so that a misspelled field in a row cannot pass unnoticed as an
  // empty request. The parsing stands outside the Try below: a malformed row breaks the test
  // rather than being taken for the daemon's answer.
  rpc::FromJson(json, *request, rpc::UnknownFields::kRefuse);
  // The path is the full service name and the bare method name; ListNodes gives
  // "/korvel.v0.WorkspaceService/ListNodes".
  const std::string path = fmt::format("/{}/{}", method.service()->full_name(), method.name());
  // Try turns a thrown error into a value, and a call that ends without one leaves it empty.
  // Refusals by the daemon and the sentinel from the stream callback both arrive here.
  const auto error = Try([&] {
    // A unary call is finished when it returns; the return keeps it from going on to the streaming
    // call below.
    if (!method.server_streaming()) return daemon.channel().Call(Patiently(), path, *request, *response);
    // The first message is proof enough that the stream is served. Throwing from the callback
    // leaves it at once, where waiting for the end could block on a stream that stays open as long
    // as its window or subscription does.
    daemon.channel().CallStream(Patiently(), path, *request, *response, [] { throw Error(ErrFirstMessage); });
  });
  // Three outcomes count as success: a unary reply, a stream that ended without an error, even
  // with no message, and a stream cut off after its first message.
  if (!error || error->Is(ErrFirstMessage)) return {};
  // An error that carries no code becomes kUnknown. Without that, the code would stay empty and
  // the failure would read as success in check().
  return {error->code().value_or(Code::kUnknown), error->message()};
}

// Holds a node and a hub that is connected to it, with the helpers that prepare ids and check one
// row. The members live as long as one test, so all rows of that test act on the same two daemons.
class Methods : public ::testing::Test {
 protected:
  // The ids that a row's request names, for one role.
  using Ids = std::map<std::string, std::string>;

  // Prepares what the rows refer to on one daemon. An empty node_id means the daemon's own Space;
  // "far" on the hub puts the Space on the connected node. Each call creates new Spaces and
  // windows, so the hub's two sets of ids do not disturb each other when a row deletes or kills
  // something.
  Ids idsOn(const TestDaemon& daemon, const std::string& node_id) {
    const std::string space = daemon.CreateSpace("own", {}, node_id);
    api::CreateSessionRequest request;
    request.set_workspace_id(space);
    TestChat chat = TestChat::Create(daemon, request);
    EXPECT_EQ(chat.Talk("hello"), "echo: hello");
    const Path next = daemon.data_dir() / "bin/orvaned-next";
    // Handoff is given this path as its binaryPath, so the copy must be executable, hence mode
    // 0700, and its directory may have to be created first. On the hub this runs once for each set
    // of ids and writes the same file again.
    WriteFileAtomic(next, ReadFile(BuiltProgram("test-bin/orvaned-next")), {.mode = 0700, .make_dirs = true});
    // Each key is the name that a row puts in braces, except "where", which only labels failures.
    // "victim" and "spare" exist to be destroyed by KillSession and DeleteWorkspace; using
    // "window" or "space" there would break the later rows that still need them.
    return {
        {"where", node_id.empty() ? "its own Space" : "a Space of " + node_id},
        {"space", space},
        {"spare", daemon.CreateSpace("spare", {}, node_id)},
        {"window", daemon.CreateWindow({"cat"}, space)},
        {"victim", daemon.CreateWindow({"cat"}, space)},
        {"local", daemon.CreateWindow({"cat"})},
        {"chat", chat.id()},
        {"conversation", daemon.Window(chat.id()).agent_session_id()},
        {"next", next},
    };
  }

  // Runs one row: finds the method in the schema, fills in the ids, calls it and compares the
  // answer. After a served Handoff or Shutdown it also waits until the effect is visible, so that
  // the next row does not meet a daemon in the middle of a change.
  void check(TestDaemon& daemon, const Ids& ids, const Row& row) {
    SCOPED_TRACE(fmt::format("{}.{} on the {}, {}", row.service, row.method, nameOf(row.role), ids.at("where")));
    api::RequireAllFiles();  // found by name
    // The lookup needs the full name, for example "korvel.v0.StatsService.GetHostStats", and
    // yields null for a name that the schema does not have.
    const auto* method = protobuf::DescriptorPool::generated_pool()->FindMethodByName(
        fmt::format("korvel.v0.{}.{}", row.service, row.method));
    // The descriptor is dereferenced below, so a missing method has to end this check. The
    // assertion returns from check() only, and the test goes on with the next row.
    ASSERT_NE(method, nullptr);
    std::string request = row.request;
    // The braces belong to the search text, so the JSON's own braces stay as they are. With the id
    // "s1" for "space", {"workspaceId": "{space}"} becomes {"workspaceId": "s1"}, and a plain {}
    // is left untouched.
    for (const auto& [name, id] : ids) request = ReplaceAll(request, "{" + name + "}", id);
    // Counted before the call because a Handoff adds to it. If it were read afterwards, the new
    // image might already be included, and the wait below for a higher count would run out.
    const size_t images = daemon.Images();
    const Answer answer = call(daemon, *method, request);
    EXPECT_EQ(answer.code, row.answer.code) << describe(answer);
    // A substring is enough, so a row may give just the telling part of a message or nothing at
    // all. For success both texts are empty, which matches too.
    EXPECT_THAT(answer.text, HasSubstr(row.answer.text)) << describe(answer);
    // A refused call has no effect to wait for; the steps below apply to served calls alone.
    if (answer.code) return;
    // The reply to a Handoff does not mean that the new image has taken over. The rows that follow
    // in the table use the same daemon and the same ids, so they have to wait for it.
    if (row.method == "Handoff") {
      EXPECT_TRUE(Eventually([&] { return daemon.Images() > images; })) << "the new image does not serve";
      // The count may rise before the new image answers. Try yields an error while the handshake
      // still fails, so the negation turns true at the first handshake that succeeds.
      EXPECT_TRUE(Eventually([&] { return !Try([&] { daemon.Handshake(); }); }));
    }
    // The reply comes from a daemon that is still running. Waiting for its end shows that it
    // really stops, and that it does so with a good status.
    if (row.method == "Shutdown") {
      EXPECT_TRUE(daemon.Wait().ok());
    }
  }

  // Members are set up in the order of their declaration, and the hub's arguments below contain
  // this node's URL. Moving the hub above the node would read the URL of an object that does not
  // exist yet.
  TestDaemon node_{{.args = {"--role", "node"}}};
  const StandinAgent node_agent_{node_.home().path()};
  // Registers the node under the name "far", which is the node id that idsOn() receives for the
  // routed Spaces and that the CreateWorkspace row names.
  TestDaemon hub_{{.args = {"--node", "far=" + node_.url()}}};
  const StandinAgent hub_agent_{hub_.home().path()};
};

// Compares the table with the schema in both directions: a method added without its rows fails,
// and so does a row for a method that is no longer there. No daemon is needed for this.
TEST(MethodTable, HasOneRowForEachMethodAndRole) {
  // Keys look like "StatsService.GetUsageStats hub". Being sets, they ignore order and repetition.
  std::set<std::string> served, listed;
  for (const protobuf::ServiceDescriptor* service : rpc::ApiServices()) {
    for (int i = 0; i < service->method_count(); ++i) {
      for (const Role role : {Role::kHub, Role::kNode}) {
        served.insert(fmt::format("{}.{} {}", service->name(), service->method(i)->name(), nameOf(role)));
      }
    }
  }
  // The two hub rows of CreateSession fall together into one key, so the 177 rows of the table
  // give 176 keys.
  for (const Row& row : kRows) listed.insert(fmt::format("{}.{} {}", row.service, row.method, nameOf(row.role)));
  EXPECT_EQ(listed, served);
  // 88 methods for two roles make 176. The fixed number notices a change in the size of the API
  // even when schema and table were changed together, and an empty list of services cannot pass as
  // equal to an empty table.
  EXPECT_EQ(served.size(), 2 * 88u);
}

// A feature whose state cannot be read stays off: every method of its service, a stream too, and each request that
// needs it answer so.
TEST(SwitchedOffFeatures, AnswerThatTheyAreOff) {
  // Not started yet, because the obstacles below have to be in the data directory before the
  // daemon first looks for its state.
  TestDaemon hub({.start = false});
  // A directory under the name of a state file cannot be opened as that file, so loading the state
  // fails for certain, whatever rights the test runs with.
  MakeDirs(hub.data_dir() / "automations.sqlite");
  MakeDirs(hub.data_dir() / "team.sqlite");
  MakeDirs(hub.data_dir() / "servers.json");  // a list that cannot even be read, which a damaged one no longer is
  MakeDirs(hub.data_dir() / "vms.json");
  hub.Start();
  // Keyed by the short service name, with the complete message that each method of the service
  // must give.
  const std::map<std::string, std::string> off = {{"AutomationService", "automations are off on this hub"},
                                                  {"TeamService", "team is off on this hub"}};
  size_t checked = 0;
  for (const protobuf::ServiceDescriptor* service : rpc::ApiServices()) {
    const auto text = off.find(service->name());
    // The other services keep working on this hub. Those of their requests that need a feature
    // which is off are tried one by one further down.
    if (text == off.end()) continue;
    for (int i = 0; i < service->method_count(); ++i, ++checked) {
      SCOPED_TRACE(service->method(i)->full_name());
      // An empty request is enough for every method, since the refusal has to come before any look
      // at the fields. SaveAutomation shows the difference: with "{}" a working hub answers
      // kInvalidArgument, and this one must answer kUnimplemented.
      const Answer answer = call(hub, *service->method(i), "{}");
      EXPECT_EQ(answer.code, Code::kUnimplemented) << describe(answer);
      EXPECT_EQ(answer.text, text->second);
    }
  }
  // 20 methods of AutomationService and 11 of TeamService. The count makes sure that the loop
  // really reached both; a renamed service would otherwise be skipped without a failure.
  EXPECT_EQ(checked, 31u);

  // WorkspaceService itself stays available, so only the requests that need servers or isolation
  // are refused. The reason differs from a normal hub's: there, removing an unknown server is
  // answered with kNotFound, while here the feature is missing altogether.
  const std::vector<Row> requests = {
      {"WorkspaceService", "AddServer", Role::kHub, R"({"sshTarget": "h"})",
       Fails(Code::kUnimplemented, "servers are disabled")},
      {"WorkspaceService", "RemoveServer", Role::kHub, R"({"nodeId": "h"})",
       Fails(Code::kUnimplemented, "servers are disabled")},
      {"WorkspaceService", "CreateWorkspace", Role::kHub,
       R"({"profile": {"name": "v"}, "isolation": "ISOLATION_DOCKER"})",
       Fails(Code::kUnimplemented, "isolated Spaces are disabled")},
  };
  // Unlike the rows of kRows, these contain no ids to fill in, so they go straight to call() and
  // need no Space or window.
  for (const Row& row : requests) {
    SCOPED_TRACE(row.method);
    api::RequireAllFiles();  // found by name
    const auto* method = protobuf::DescriptorPool::generated_pool()->FindMethodByName(
        fmt::format("korvel.v0.{}.{}", row.service, row.method));
    const Answer answer = call(hub, *method, row.request);
    EXPECT_EQ(answer.code, row.answer.code) << describe(answer);
    // Compared in full, where check() is content with a part of the message.
    EXPECT_EQ(answer.text, row.answer.text);
  }
  // Clients learn from the handshake what a hub offers, so a feature that is off must not be
  // announced. The expectation fails as soon as one of the four names is in the list.
  EXPECT_THAT(hub.Handshake().capabilities(),
              Not(::testing::AnyOf(::testing::Contains("automations"), ::testing::Contains("team"),
                                   ::testing::Contains("hub.servers"), ::testing::Contains("hub.vms"))));
}

TEST_F(Methods, AnswerAsEachRoleServesThem) {
  // All ids are made before the first row runs, while both daemons are untouched. The hub gets two
  // sets, one on the node "far" and one on its built-in node, and the node gets one of its own.
  const Ids routed = idsOn(hub_, "far"), built_in = idsOn(hub_, ""), on_node = idsOn(node_, "");
  // A daemon that is shut down answers nothing more: those calls come last, the hub's after its node's.
  const auto last = [](const Row& row) { return row.method == "Shutdown" ? (row.role == Role::kHub ? 2 : 1) : 0; };
  // A copy, since kRows is constant and the order has to change.
  std::vector<Row> rows = kRows;
  // The keys are 0 for ordinary rows, 1 for the node's Shutdown and 2 for the hub's, so the two
  // move to the end in that order. The sort must be stable: rows with equal keys keep the order of
  // the table, and they act on shared windows and Spaces.
  std::ranges::stable_sort(rows, {}, last);
  for (const Row& row : rows) {
    if (row.role == Role::kNode) {
      // Calls go to the node directly, not through the hub, so there is a single set of ids to
      // try.
      check(node_, on_node, row);
      continue;
    }
    // The routed run comes first, while the node is still up: its Shutdown row is sorted behind
    // all the ordinary rows of the hub.
    check(hub_, routed, row);
    // These two act on the daemon itself and not on a Space, so a second run would add nothing.
    // After Shutdown there would be no daemon left to answer it.
    if (!IsOneOf(row.method, {"Shutdown", "Handoff"})) check(hub_, built_in, row);
  }
}

}  // namespace
}  // namespace orvane
