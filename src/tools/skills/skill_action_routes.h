#pragma once
// Hands the skills tool's package and lifecycle actions (preview_install, install, enable,
// disable, delete, export, repair_package) to their handlers, leaving the other routes as
// they are.
namespace halvet {

void install_skill_package_routes();

}  // namespace halvet
