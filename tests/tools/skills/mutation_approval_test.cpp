#include "tools/skills/mutation_approval.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/version.h"

namespace halvet {
namespace {

// The members every proposal carries, added to a fixture's own.
Json proposal_with_rules(const char* members) {
  Json proposal = Json::parse(members);
  proposal["runtime_scope"] = "skill_registry";
  proposal["validation"] = Json::array({"Write only inside Halvet-managed skill directories",
                                        "Validate skill frontmatter and manifest before saving",
                                        "Wait for the tool receipt before claiming the mutation succeeded"});
  return proposal;
}

SkillManifestDocument manifest_with_python(std::optional<std::string> version, std::vector<std::string> deps) {
  SkillManifestDocument manifest = empty_skill_manifest();
  manifest.name = "charts";
  manifest.runtime.python_version = std::move(version);
  manifest.runtime.dependencies = std::move(deps);
  return manifest;
}

class SkillMutationApprovalKinds : public ::testing::Test {
 protected:
  SkillManager manager_{.user_dir = "/home/u/skills"};
  SkillManager no_user_root_{};
  SkillRecord user_skill_{.name = "notes", .dir = "/home/u/skills/notes", .user = true};
  SkillRecord official_skill_{.name = "pdf", .dir = "/opt/halvet/.system_skills/pdf", .official = true};
};

TEST_F(SkillMutationApprovalKinds, TitleAndProposalOfEveryKind) {
  SkillMutationContent two_writes_one_removal;
  two_writes_one_removal.files = {{"scripts/a.py", "print(1)"}, {" README.md ", "# notes"}};
  two_writes_one_removal.remove_paths = {"old.txt"};

  SkillMutationContent new_python_skill;
  new_python_skill.skill_md = "---\nname: charts\n---\n";
  new_python_skill.skill_manifest = manifest_with_python(" 3.11 ", {" pandas>=2 "});

  SkillMutationContent manifest_without_version;
  manifest_without_version.skill_manifest = manifest_with_python("  ", {});

  SkillMutationContent one_file;
  one_file.files = {{"scripts/a.py", "print(2)"}};

  const Json python_view = skill_manifest_to_json(*new_python_skill.skill_manifest);
  const Json bare_view = skill_manifest_to_json(*manifest_without_version.skill_manifest);

  struct Case {
    const char* name;
    SkillMutationApprovalRequest request;
    std::string title;
    Json proposal;
  };
  std::vector<Case> cases = {
      {"update of a user skill",
       {.manager = &manager_, .action = "update", .skill = "notes", .record = &user_skill_,
        .change_scope = {"scripts"}, .content = &two_writes_one_removal, .reason = "  tidy up  "},
       "Allow Halvet to update skill 'notes'?",
       proposal_with_rules(R"({"action": "update", "skill": "notes", "source": "user", "risk_level": "medium",
         "summary": "Update user skill 'notes' with 2 planned write(s) and 1 planned removal(s).",
         "change_scope": ["scripts"], "changed_paths": ["scripts/a.py", "README.md"], "remove_paths": ["old.txt"],
         "reason": "tidy up", "workspace_path": "/home/u/skills/notes",
         "rollback": "Apply another update or restore the previous files from source control / backups to roll back."})")},
      {"update of an official skill in place",
       {.manager = &manager_, .action = "update", .skill = "pdf", .record = &official_skill_, .content = &one_file},
       "Allow Halvet to update skill 'pdf'?",
       proposal_with_rules(R"({"action": "update", "skill": "pdf", "source": "official", "risk_level": "medium",
         "summary": "Update official skill 'pdf' with 1 planned write(s) and 0 planned removal(s).",
         "changed_paths": ["scripts/a.py"], "workspace_path": "/opt/halvet/.system_skills/pdf",
         "rollback": "Apply another update or restore the previous files from source control / backups to roll back."})")},
      {"create from the python template",
       {.manager = &manager_, .action = "create", .skill = "charts", .python_template = true,
        .content = &new_python_skill, .reason = "   "},
       "Allow Halvet to create user skill 'charts'?",
       proposal_with_rules(R"({"action": "create", "skill": "charts", "source": "user", "risk_level": "medium",
         "summary": "Create user skill 'charts' from the python template with 2 planned write(s) and 0 planned removal(s).",
         "changed_paths": ["SKILL.md", "skill.manifest.json"], "python_version": "3.11",
         "dependencies": [" pandas>=2 "], "skill_manifest": null, "workspace_path": "/home/u/skills/charts",
         "rollback": "Delete the created user skill directory to roll back."})")},
      {"create without a user skills root",
       {.manager = &no_user_root_, .action = "create", .skill = "charts", .content = &manifest_without_version},
       "Allow Halvet to create user skill 'charts'?",
       proposal_with_rules(R"({"action": "create", "skill": "charts", "source": "user", "risk_level": "medium",
         "summary": "Create user skill 'charts' from the basic template with 1 planned write(s) and 0 planned removal(s).",
         "changed_paths": ["skill.manifest.json"], "python_version": null, "skill_manifest": null,
         "rollback": "Delete the created user skill directory to roll back."})")},
      {"fork on create with four scope entries",
       {.manager = &manager_, .action = "create", .skill = "my-pdf", .fork_source = "pdf",
        .change_scope = {"SKILL.md", "scripts/a.py", "scripts/b.py", "README.md"}, .content = &one_file},
       "Allow Halvet to fork official skill 'pdf' into user skill 'my-pdf'?",
       proposal_with_rules(R"({"action": "create", "skill": "my-pdf", "source": "user", "risk_level": "medium",
         "summary": "Fork official skill 'pdf' into user skill 'my-pdf' and apply 4 requested change(s): SKILL.md, scripts/a.py, scripts/b.py +1 more.",
         "change_scope": ["SKILL.md", "scripts/a.py", "scripts/b.py", "README.md"], "changed_paths": ["scripts/a.py"],
         "workspace_path": "/home/u/skills/my-pdf",
         "rollback": "Official skill files remain untouched. Delete the forked user skill later to roll back."})")},
      {"fork on update with three scope entries",
       {.manager = &manager_, .action = "update", .skill = "pdf", .record = &official_skill_, .fork_source = "pdf",
        .fork_target = "pdf-mine", .change_scope = {"SKILL.md", "scripts/a.py", "README.md"}, .content = &one_file},
       "Allow Halvet to fork official skill 'pdf' into user skill 'pdf-mine' and apply the requested updates?",
       proposal_with_rules(R"({"action": "update", "skill": "pdf-mine", "source": "user", "risk_level": "medium",
         "summary": "Fork official skill 'pdf' into user skill 'pdf-mine' and apply 3 requested change(s): SKILL.md, scripts/a.py, README.md.",
         "change_scope": ["SKILL.md", "scripts/a.py", "README.md"], "changed_paths": ["scripts/a.py"],
         "workspace_path": "/home/u/skills/pdf-mine",
         "rollback": "Official skill files remain untouched. Delete the forked user skill later to roll back."})")},
      {"fork with one scope entry",
       {.manager = &manager_, .action = "create", .skill = "my-pdf", .fork_source = "pdf", .change_scope = {"SKILL.md"}},
       "Allow Halvet to fork official skill 'pdf' into user skill 'my-pdf'?",
       proposal_with_rules(R"({"action": "create", "skill": "my-pdf", "source": "user", "risk_level": "medium",
         "summary": "Fork official skill 'pdf' into user skill 'my-pdf' and apply 1 requested change(s): SKILL.md.",
         "change_scope": ["SKILL.md"], "workspace_path": "/home/u/skills/my-pdf",
         "rollback": "Official skill files remain untouched. Delete the forked user skill later to roll back."})")},
      // The lifecycle kinds carry no manifest and no lists, whatever content is handed in.
      {"enable an official skill",
       {.manager = &manager_, .action = "enable", .skill = "pdf", .record = &official_skill_,
        .change_scope = {"x"}, .content = &new_python_skill, .reason = "needed"},
       "Allow Halvet to enable skill 'pdf'?",
       proposal_with_rules(R"({"action": "enable", "skill": "pdf", "source": "official", "risk_level": "low",
         "summary": "Enable official skill 'pdf'. It will become available for loading again.", "reason": "needed",
         "workspace_path": "/opt/halvet/.system_skills/pdf", "rollback": "Disable the skill again later if needed."})")},
      {"disable a user skill",
       {.manager = &manager_, .action = "disable", .skill = "notes", .record = &user_skill_},
       "Allow Halvet to disable skill 'notes'?",
       proposal_with_rules(R"({"action": "disable", "skill": "notes", "source": "user", "risk_level": "low",
         "summary": "Disable user skill 'notes'. Any loaded sessions using it will be unloaded.",
         "workspace_path": "/home/u/skills/notes", "rollback": "Re-enable the skill later to restore availability."})")},
      {"delete a user skill",
       {.manager = &manager_, .action = "delete", .skill = "notes", .record = &user_skill_, .content = &one_file},
       "Allow Halvet to delete user skill 'notes' and move it to trash?",
       proposal_with_rules(R"({"action": "delete", "skill": "notes", "source": "user", "risk_level": "medium",
         "summary": "Delete user skill 'notes' and move it into Halvet's skill trash.",
         "workspace_path": "/home/u/skills/notes",
         "rollback": "Recover the skill from the Halvet trash directory if you need to restore it."})")},
  };
  // The manifest views and the default Python version are not typed twice.
  cases[2].proposal["skill_manifest"] = python_view;
  cases[3].proposal["skill_manifest"] = bare_view;
  cases[3].proposal["python_version"] = std::string(kManagedPythonVersion);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SkillMutationApproval approval = build_skill_mutation_approval(c.request);
    EXPECT_EQ(approval.title, c.title);
    EXPECT_EQ(approval.proposal, c.proposal);
  }
}

TEST_F(SkillMutationApprovalKinds, ProposalMembersAreWrittenInKeyOrder) {
  SkillMutationContent content;
  content.files = {{"a.md", "x"}};
  const SkillMutationApproval approval = build_skill_mutation_approval(
      {.manager = &manager_, .action = "update", .skill = "notes", .record = &user_skill_, .content = &content});
  std::vector<std::string> keys;
  for (const auto& [key, value] : approval.proposal.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "changed_paths", "risk_level", "rollback", "runtime_scope",
                                            "skill", "source", "summary", "validation", "workspace_path"}));
  const std::string text = approval.proposal.dump();
  EXPECT_EQ(text.rfind("{\"action\":", 0), 0u);
}

// The policy object as the install approval builds it, on its own inputs.
TEST(SkillMutationPolicy, OptionalMembersFollowTheirInputs) {
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::optional<std::string> reason;
    Json expected_extra;  // the optional members present
  };
  const std::vector<Case> cases = {
      {"source stored as given", std::string(" user "), std::nullopt, Json{{"source", " user "}}},
      {"blank source and reason left out", std::string("  "), std::string(" \t"), Json::object()},
      {"reason trimmed", std::nullopt, std::string("\n because \n"), Json{{"reason", "because"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillMutationPolicyInput input{.action = "install", .summary = "s", .skill = "report", .source = c.source,
                                   .reason = c.reason, .risk_level = "medium", .rollback = "r"};
    Json expected = proposal_with_rules(
        R"({"action": "install", "summary": "s", "skill": "report", "risk_level": "medium", "rollback": "r"})");
    expected.update(c.expected_extra);
    EXPECT_EQ(skill_mutation_policy(input), expected);
  }
}

}  // namespace
}  // namespace halvet
