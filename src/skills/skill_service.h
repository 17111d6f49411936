#pragma once
// The process-wide skill store. It stays empty: the program does not install or scan skills
// yet.
namespace halvet {

struct SkillService {};

}  // namespace halvet
