/*
 * Decides whether a planned local command may start, and builds the question and JSON that go with
 * the decision. approve_exec_run is the entry: it readies the session folder, classifies the plan,
 * builds the proposal and then settles it by rule, under default permissions or by automatic
 * review. The other functions supply what those paths use, such as the script inspection and the
 * grant that may be remembered. An empty optional means start, a JSON object means refused, and an
 * error ends the call. The review runner is the one piece of shared state, guarded by a mutex.
 */
#include "tools/exec/exec_approval.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "infra/cancel.h"
#include "infra/text.h"
#include "runtime/session/session_folders.h"
#include "tools/results/summary_values.h"
#include "tools/exec/tool_script_inspection.h"
#include "tools/tool_session.h"

namespace halvet {

namespace fs = std::filesystem;

// Copies the plan into the classifier's own input type. Two names differ between the sides:
// env_overrides receives the plan's env_fingerprints, and workspace_root its cwd_root.
ExecClassifierInput exec_classifier_input(const ExecRunPlan& plan) {
  ExecClassifierInput in;
  in.command = plan.command;
  in.args = plan.args;
  in.cwd_path = plan.folder.cwd_path;
  in.workspace_root = plan.folder.cwd_root;
  in.background = plan.background;
  in.env_keys = plan.env.env_keys;
  in.env_overrides = plan.env.env_fingerprints;
  in.resolved_executable = plan.executable;
  in.session_roots = plan.root_folders;
  return in;
}

// Builds the question and the object shown with it. The background flag changes the question,
// summary and rollback text, while the risk fields are taken from the assessment as they stand.
ExecApprovalProposal build_exec_approval_proposal(const ExecRunPlan& plan, const ExecRiskAssessment& a) {
  const std::string line = summary::format_command_line(plan.command, plan.args);
  ExecApprovalProposal out;
  out.question = plan.background ? "Allow Halvet to start background command " + line + " in the current session workspace?"
                                 : "Allow Halvet to run local command " + line + " in the current session workspace?";
  // nlohmann makes this an object because each element is a two-element list that starts with a
  // string. The value of validation becomes an array, since its elements are plain strings.
  Json p = {{"summary", (plan.background ? "Start background command " : "Run local command ") + line},
            {"action", "run"},
            {"runtime_scope", "workspace_process"},
            {"risk_level", a.risk_level},
            {"command", plan.command},
            {"args", plan.args},
            {"command_preview", line},
            {"cwd_ref", plan.folder.cwd_ref},
            {"cwd_path", plan.folder.cwd_path},
            {"background", plan.background},
            {"timeout_sec", plan.timeout_sec},
            {"env_keys", plan.env.env_keys},
            {"env_policy", "whitelist_injected_overrides"},
            {"operation_class", a.operation_class},
            {"risk_reason", a.risk_reason},
            {"networked", a.networked},
            {"validation",
             {"Run the command without shell string interpolation; args stay structured.",
              "Restrict the working directory to the current session workspace.",
              "Capture stdout/stderr for follow-up inspection.",
              "Only allow explicitly whitelisted environment-variable overrides."}},
            {"rollback", plan.background ? "Use exec action='stop' with the returned process_id to terminate the "
                                           "managed background process."
                                         : "Inspect stdout/stderr and revert any workspace file changes manually if "
                                           "the command mutated local state."}};
  // These three members exist only when the assessment has them, so readers must expect the keys
  // to be missing.
  if (a.destination_summary) p["destination_summary"] = *a.destination_summary;
  if (a.safer_alternative) p["safer_alternative"] = *a.safer_alternative;
  if (a.access_class) p["access_class"] = *a.access_class;
  out.proposal = std::move(p);
  return out;
}

namespace {

// Resolves a path that may not exist yet by dropping trailing components until an ancestor
// resolves, then putting them back. With /w present and /w/a missing, /w/a/b.sh fails, then /w/a
// fails, then /w resolves and a/b.sh is appended. If nothing resolves, the path comes back
// unchanged.
fs::path lenient_canonical(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  fs::path ancestor = path;
  fs::path rest;
  // False at the root and for an empty path, which ends the loop.
  while (ancestor.has_relative_path()) {
    rest = ancestor.filename() / rest;
    ancestor = ancestor.parent_path();
    canonical = fs::canonical(ancestor, ec);
    if (!ec) return canonical / rest;
  }
  return path;
}

fs::path candidate_path(std::string_view text, const std::string& cwd) {
  fs::path p{std::string(text)};
  return p.is_absolute() ? p : fs::path(cwd) / p;
}

// The first script argument: "--" makes the next non-empty one it, "-c"/"--command" ends
// the scan, other options are passed over.
std::optional<std::string> script_argument(const std::vector<std::string>& args) {
  // {"-u", "run.py", "x"} gives run.py and {"--", "-x"} gives -x. {"-c", "print(1)"} gives none,
  // because the code is in the argument itself and there is no script file to find.
  bool after_double_dash = false;
  for (const std::string& raw : args) {
    const std::string_view arg = trim(raw);
    if (arg.empty()) continue;
    if (after_double_dash) return std::string(arg);
    if (arg == "--") {
      after_double_dash = true;
      continue;
    }
    if (arg == "-c" || arg == "--command") return std::nullopt;
    if (arg.starts_with('-')) continue;
    return std::string(arg);
  }
  return std::nullopt;
}

}  // namespace

// Compares resolved paths component by component, so /w/app2 is not within /w/app although the
// text begins alike. A root counts as within itself, and an empty list of roots gives false.
bool is_path_within_roots(const fs::path& path, const std::vector<std::string>& roots) {
  const fs::path target = lenient_canonical(path);
  return std::ranges::any_of(roots, [&](const std::string& root) {
    const fs::path base = lenient_canonical(fs::path(root));
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
      // A root that does not exist yet comes back from lenient_canonical with a trailing
      // separator, which iteration shows as an empty last component. Comparing it would reject
      // files below that root.
      if (b->empty()) continue;
      if (t == target.end() || *t != *b) return false;
    }
    return true;
  });
}

// Looks for a script the command would run and adds its inspection to the review. The candidates
// are the program and then the first script argument; the first one inspected successfully ends
// the search.
Json attach_exec_script_inspection(Json review, const ExecRunPlan& plan) {
  std::vector<fs::path> candidates;
  candidates.push_back(plan.executable.empty() ? candidate_path(plan.command, plan.folder.cwd_path) : plan.executable);
  if (auto arg = script_argument(plan.args)) candidates.push_back(candidate_path(*arg, plan.folder.cwd_path));
  std::vector<std::string> tried;
  for (const fs::path& candidate : candidates) {
    const std::string text = sanitize_utf8(candidate.native());
    // The program and the argument can name the same path, which is then tried once.
    if (std::ranges::find(tried, text) != tried.end()) continue;
    tried.push_back(text);
    if (!script_language_for_path(candidate)) continue;
    if (!review.is_object()) return review;
    ScriptWriteContext writes{fs::path(plan.folder.cwd_path), {}, plan.session_folder, app_data_root_path()};
    for (const std::string& root : plan.root_folders) writes.roots.emplace_back(root);
    if (!attach_script_inspection(review, candidate, &writes)) continue;
    // Replaces the operation class that the proposal took from the assessment.
    review["operation_class"] = "script_exec";
    review["script_location_trusted"] = is_path_within_roots(candidate, plan.root_folders);
    return review;
  }
  return review;
}

// Splits the lower-cased text into runs of letters and digits and matches whole words. test:unit
// gives test and unit and passes; test-db contains db and fails, because the denied list is
// checked first; latest is a single word in neither list and fails too.
bool is_safe_task_target(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kDenied = {"db",      "push",    "ship",     "prod",     "reset",
                                                               "deploy",  "upload",  "publish",  "release",  "install",
                                                               "migrate", "database", "migration", "production"};
  static constexpr std::array<std::string_view, 13> kSafe = {"dev",   "fmt",   "tsc",    "e2e",    "test",
                                                             "lint",  "unit",  "check",  "build",  "start",
                                                             "format", "verify", "typecheck"};
  const std::string lower = ascii_lower(trim(text));
  if (lower.empty()) return false;
  std::vector<std::string> words;
  std::string word;
  // The added space closes the last word, which would otherwise not be pushed. Digits count as
  // word characters so that e2e stays whole.
  for (char c : lower + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      word.clear();
    }
  }
  const auto in = [&](const auto& table) {
    return std::ranges::any_of(words, [&](const std::string& w) { return std::ranges::find(table, w) != table.end(); });
  };
  if (in(kDenied)) return false;
  return in(kSafe);
}

// Looks at each argument, whatever its position, and ignores case, so -EncodedCommand matches too.
// grants_local_code_execution uses it to withhold its script-file rule.
bool passes_inline_code(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& raw) {
    const std::string arg = ascii_lower(trim(raw));
    return arg == "-c" || arg == "-e" || arg == "--eval" || arg == "-command" || arg.starts_with("-command:") ||
           arg == "-encodedcommand";
  });
}

namespace {

bool is_local_script_arg(std::string_view arg) {
  if (arg.starts_with("http://") || arg.starts_with("https://")) return false;
  // run.PY passes with the extension py. A name like .sh fails because its only dot comes first,
  // and a.b/run fails because the text after the last dot holds a slash.
  const std::size_t dot = arg.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(arg.substr(dot + 1));
  if (ext.size() >= 16 || ext.find('/') != std::string::npos) return false;
  static constexpr std::array<std::string_view, 13> kExts = {"js",  "ts",  "pl",  "py",  "rb",   "sh",  "cjs",
                                                             "mjs", "jsx", "tsx", "zsh", "bash", "fish"};
  return std::ranges::find(kExts, std::string_view(ext)) != kExts.end();
}

// Says whether a run may fall under the shared local code execution grant. The first test is a
// gate: the class must be local_repeatable_process, in the foreground, not networked, not already
// allowed and free of both fact flags. The rules after it are alternatives, and a run that matches
// none depends on whether its executable lies in the session roots.
bool grants_local_code_execution(const ExecRunPlan& plan, const ExecRiskAssessment& a) {
  if (a.risk_class != ExecRiskClass::local_repeatable_process || a.auto_allowed || plan.background || a.networked ||
      a.facts.sensitive_path_flag || a.facts.secret_marker_flag)
    return false;
  const std::string program = normalize_program_name(plan.command);
  static constexpr std::array<std::string_view, 10> kInterpreters = {"sh",   "zsh",  "bash", "dash",   "fish",
                                                                     "node", "ruby", "perl", "python", "python3"};
  if (std::ranges::find(kInterpreters, std::string_view(program)) != kInterpreters.end() &&
      !passes_inline_code(plan.args)) {
    // Judges the first non-empty argument that is not an option and then breaks: for python3 -u
    // run.py that is run.py. A miss falls through to the rules below.
    for (const std::string& raw : plan.args) {
      const std::string_view arg = trim(raw);
      if (arg.empty() || arg.starts_with('-')) continue;
      if (is_local_script_arg(arg)) return true;
      break;
    }
  }
  // Positions count options too: for make -s test, a1 is -s and the make rule does not match.
  // Missing arguments become empty strings, which match none of the lists below.
  const std::string a1 = plan.args.size() > 0 ? std::string(trim(plan.args[0])) : std::string();
  const std::string a2 = plan.args.size() > 1 ? std::string(trim(plan.args[1])) : std::string();
  const auto one_of = [](std::string_view v, std::initializer_list<std::string_view> list) {
    return std::ranges::find(list, v) != list.end();
  };
  if (program == "go" && one_of(a1, {"run", "test", "build"})) return true;
  // npm run test:unit passes through a2 and npm test through a1. npm run deploy fails both ways,
  // as deploy is denied and run is in neither word list.
  if (one_of(program, {"npm", "bun", "pnpm", "yarn"}) &&
      ((a1 == "run" && is_safe_task_target(a2)) || is_safe_task_target(a1)))
    return true;
  if (program == "make" && is_safe_task_target(a1)) return true;
  if (one_of(program, {"jest", "pytest", "vitest"})) return true;
  if (program == "cargo" && one_of(a1, {"run", "fmt", "test", "check", "build", "clippy"})) return true;
  if (one_of(program, {"gradle", "gradlew", "mvn"}) && one_of(a1, {"test", "check", "build"})) return true;
  return a.facts.executable_in_session_roots;
}

// Hold this mutex whenever review_runner() is read or replaced. Both are function-local statics,
// built at first use.
std::mutex& review_runner_mutex() {
  static std::mutex m;
  return m;
}
ExecAutoReviewRunner& review_runner() {
  static ExecAutoReviewRunner runner;
  return runner;
}

}  // namespace

// The shared grant comes before the classifier's own key, so a run that qualifies for both uses
// the shared one. None means there is nothing to remember an answer under.
std::optional<ApprovalRememberOption> exec_session_grant(const ExecRunPlan& plan, const ExecRiskAssessment& a) {
  if (grants_local_code_execution(plan, a)) return local_code_execution_grant();
  if (a.session_grant_key) return ApprovalRememberOption{*a.session_grant_key, "session", std::nullopt};
  return std::nullopt;
}

// Narrows exec_session_grant to the shared grant; a grant that rests on the classifier's key gives
// none here.
std::optional<ApprovalRememberOption> local_code_execution_grant_of(const ExecRunPlan& plan,
                                                                    const ExecRiskAssessment& a) {
  auto grant = exec_session_grant(plan, a);
  if (grant && *grant == local_code_execution_grant()) return grant;
  return std::nullopt;
}

// Affects later reviews; one already running keeps the copy it took.
void set_exec_auto_review_runner(ExecAutoReviewRunner runner) {
  std::lock_guard lock(review_runner_mutex());
  review_runner() = std::move(runner);
}

Result<AutoReviewVerdict> run_local_code_auto_review(std::string_view request_id, const AutoReviewRequest& request,
                                                     std::stop_token stop) {
  ExecAutoReviewRunner runner;
  {
    // The runner is copied under the lock and called outside it, so a long review blocks neither a
    // replacement nor other reviews.
    std::lock_guard lock(review_runner_mutex());
    runner = review_runner();
  }
  if (!runner) return fail("auto review is not available yet");
  return runner(request_id, request, std::move(stop));
}

namespace {

// Reports an approval given without asking the user. Without the hook nothing is recorded and the
// run still goes ahead, as no status is returned.
void record_automatic_approval(const ExecApprovalContext& c, const std::string& approval_id, Json audit,
                               std::string source) {
  const ApprovalHooks hooks = approval_hooks();
  if (!hooks.record_approval_resolution) return;
  hooks.record_approval_resolution(
      c.app, c.chat_manager,
      ApprovalResolution{c.request_id, approval_id, "exec", std::move(audit), true, true, std::move(source), "completed"});
}

// Asks the user (or whatever the wait decides on its own); approved starts, rejected
// answers the rejection with the object shown.
Result<std::optional<Json>> ask_user(ToolApprovalRequest request, std::optional<ApprovalRememberOption> grant,
                                     bool always_ask, std::stop_token stop) {
  // Lets one of three request functions fill answer. With always_ask the grant travels inside the
  // request; otherwise it is a separate argument, or left out when there is none.
  Result<ApprovalVerdict> answer = [&] {
    if (always_ask) {
      request.grant = std::move(grant);
      return request_tool_approval_always_ask(request, stop);
    }
    if (grant) return request_tool_approval(request, std::move(*grant), stop);
    return request_tool_approval(request, stop);
  }();
  if (!answer) return fail(std::move(answer.error()));
  if (*answer == ApprovalVerdict::approved) return std::optional<Json>();
  return std::optional<Json>(approval_denied_result(*answer, "run", std::move(request.proposal)));
}

}  // namespace

// Settles approval by rule first, before a grant is worked out. Default permissions then ask the
// user unless a remembered grant applies, and other modes go on to automatic review. An approval
// given without asking is recorded before the function returns.
Result<std::optional<Json>> approve_exec_run(const ExecApprovalContext& c, const ExecRunPlan& plan,
                                             std::stop_token stop) {
  // The session folder first: created when missing, its failure text ends the call.
  if (Status ready =
          ensure_session_working_location(c.sessions, c.session_id, c.request_id, c.tool_call_id, "Run local command");
      !ready)
    return fail(std::move(ready.error()));
  // A stop that came while the folder was being readied ends the call before the run is
  // classified.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));

  const ExecRiskAssessment assessment = classify_exec_command(exec_classifier_input(plan));
  ExecApprovalProposal proposal = build_exec_approval_proposal(plan, assessment);
  // For the call id call_7 this is call_7::exec::run. The question and a recorded automatic
  // approval share it.
  const std::string approval_id = c.tool_call_id + "::exec::run";

  const ApprovalHooks hooks = approval_hooks();
  // Kept when the hook is absent. A hook that fails ends the call instead of falling back to this
  // mode.
  PermissionMode mode = PermissionMode::default_permissions;
  if (hooks.request_permission_mode) {
    auto m = hooks.request_permission_mode(c.chat_manager, c.request_id);
    if (!m) return fail(std::move(m.error()));
    mode = *m;
  }
  // Stays empty without the hook or a session, and remembered then answers false.
  std::optional<std::string> request_session;
  if (hooks.running_request_session) {
    auto s = hooks.running_request_session(c.chat_manager, c.request_id);
    if (!s) return fail(std::move(s.error()));
    request_session = std::move(*s);
  }

  const bool pre_approved = assessment.auto_allowed;
  // A run approved by rule keeps the plain proposal; the script inspection is attached just for
  // the paths that use it to decide.
  const Json review = pre_approved || mode == PermissionMode::full_access
                          ? proposal.proposal
                          : attach_exec_script_inspection(proposal.proposal, plan);

  ToolApprovalRequest request;
  request.approval_key = approval_id;
  request.question = proposal.question;
  request.proposal = review;
  request.app = c.app;
  request.chat_manager = c.chat_manager;
  request.request_id = c.request_id;
  request.tool_name = "exec";
  request.refuse_unattended = assessment.risk_class == ExecRiskClass::shell_trampoline;

  // Approved by rule: the pre-approval list or full access.
  if (pre_approved || mode == PermissionMode::full_access) {
    // A pre-approval names the source even under full access, and inspect_allowlist stands in when
    // the assessment gives none.
    const std::string source =
        pre_approved ? assessment.auto_allow_source.value_or("inspect_allowlist") : std::string("full_access");
    // Approval by rule still goes through the common resolver, so a denial or a need for the user
    // is handled below as well.
    AutoReviewOutcome outcome = resolve_auto_review_outcome({std::nullopt, "run", review, source, true});
    if (auto* approved = std::get_if<AutoReviewApproved>(&outcome)) {
      record_automatic_approval(c, approval_id, approved->proposal, approved->source);
      return std::optional<Json>();
    }
    if (auto* denied = std::get_if<AutoReviewDenied>(&outcome)) return std::optional<Json>(denied->result);
    request.proposal = std::get<AutoReviewNeedsUser>(outcome).proposal;
    return ask_user(std::move(request), std::nullopt, true, stop);
  }

  const std::optional<ApprovalRememberOption> grant = exec_session_grant(plan, assessment);
  const bool is_lce = grant && *grant == local_code_execution_grant();
  // Read from review, not from the bare proposal, so that the attached script inspection is there
  // to judge.
  const bool trusted = is_trusted_low_risk_script(review);
  // A missing session or hook counts as not remembered. The shared grant is looked up under a key
  // derived from review, not under option.key.
  const auto remembered = [&](const ApprovalRememberOption& option) -> Result<bool> {
    if (!request_session || !hooks.is_approval_remembered) return false;
    const std::string key = is_lce ? local_code_execution_lookup_key(review) : option.key;
    return hooks.is_approval_remembered(c.chat_manager, *request_session, key);
  };

  if (mode == PermissionMode::default_permissions) {
    // Without a grant, or when the shared grant meets a script that fails the low-risk test, the
    // user is asked with no remember option. A grant from the classifier's key does not need that
    // test.
    if (!grant || (is_lce && !trusted)) return ask_user(std::move(request), std::nullopt, false, stop);
    auto known = remembered(*grant);
    if (!known) return fail(std::move(known.error()));
    if (*known) {
      record_automatic_approval(c, approval_id, review, "session_memory");
      return std::optional<Json>();
    }
    return ask_user(std::move(request), grant, false, stop);
  }

  // Auto review: the guardrail, a remembered grant for a trusted script, then the reviewer.
  std::optional<AutoReviewOutcome> outcome;
  // The pair holds the source first and the proposal second, the order AutoReviewApproved takes.
  if (auto guarded = deterministic_script_guardrail(review)) {
    outcome = AutoReviewApproved{std::move(guarded->first), std::move(guarded->second)};
  } else if (trusted && is_lce) {
    auto known = remembered(*grant);
    if (!known) return fail(std::move(known.error()));
    if (*known) outcome = AutoReviewApproved{"session_memory", review};
  }
  if (!outcome) {
    std::optional<std::string> user_context;
    if (hooks.request_user_message) {
      // A failed lookup is ignored and the review goes on without the user's message, unlike the
      // mode and session lookups above, which end the call.
      if (auto message = hooks.request_user_message(c.chat_manager, c.request_id)) user_context = *message;
    }
    AutoReviewPlan review_plan =
        build_auto_review_request(mode, false, AutoReviewInput{"exec", proposal.question, review, user_context});
    // Empty when the plan asks for no review, an error when the review failed, otherwise a
    // verdict. The resolver receives all three forms and chooses between approval, denial and
    // asking.
    std::optional<Result<AutoReviewVerdict>> verdict;
    if (auto* review_request = std::get_if<AutoReviewRequest>(&review_plan)) {
      verdict = run_local_code_auto_review(c.request_id, *review_request, stop);
      // Checked before the verdict is resolved, so a cancelled review does not turn into a
      // question to the user.
      if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
    }
    outcome = resolve_auto_review_outcome({std::move(verdict), "run", review, std::nullopt, false});
  }
  if (auto* approved = std::get_if<AutoReviewApproved>(&*outcome)) {
    record_automatic_approval(c, approval_id, approved->proposal, approved->source);
    return std::optional<Json>();
  }
  if (auto* denied = std::get_if<AutoReviewDenied>(&*outcome)) return std::optional<Json>(denied->result);
  request.proposal = std::get<AutoReviewNeedsUser>(*outcome).proposal;
  // The grant is offered only when it is the shared one and the script passed the low-risk test,
  // the same condition under which a remembered grant is consulted above.
  return ask_user(std::move(request), trusted && is_lce ? grant : std::nullopt, true, stop);
}

}  // namespace halvet
