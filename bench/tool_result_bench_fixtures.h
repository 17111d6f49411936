#pragma once
// Large tool results shared by the tool-result benchmarks: a patent search of MCP rows, an
// MCP payload of generic objects and an MCP tool catalogue.
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::bench_fixtures {

// `rows` patent rows of about 2 KB each under structuredContent, with counts.
inline Json patent_search_result(int rows) {
  Json results = Json::array();
  for (int i = 0; i < rows; ++i) {
    results.push_back({{"patent_number", "US" + std::to_string(1000000 + i) + "B2"},
                       {"title", "Solid electrolyte layer " + std::to_string(i)},
                       {"assignees", {"Acme Energy", "Beta Cells"}},
                       {"publication_date", "2021-01-05"},
                       {"abstract", std::string(600, 'a')},
                       {"claims", {std::string(700, 'c'), std::string(300, 'd')}},
                       {"description", std::string(300, 'e')},
                       {"score", 0.5 + i * 0.001}});
  }
  return Json{{"structuredContent", {{"matched_total", 40000}, {"returned_count", rows}, {"results", results}}}};
}

// `rows` objects of about 500 bytes under structuredContent.results.
inline Json mcp_rows_result(int rows) {
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) {
    list.push_back(Json{{"id", i}, {"title", "row " + std::to_string(i)}, {"body", std::string(480, 'b')}});
  }
  return Json{{"structuredContent", {{"results", list}, {"count", rows}, {"next_cursor", "c2"}}}};
}

// A catalogue of `tools` tools of about 800 bytes each.
inline Json tool_catalogue(int tools) {
  Json list = Json::array();
  for (int i = 0; i < tools; ++i) {
    list.push_back(Json{{"name", "tool_" + std::to_string(i)},
                        {"description", std::string(600, 'd')},
                        {"inputSchema",
                         {{"type", "object"},
                          {"properties", {{"query", {{"type", "string"}, {"description", std::string(80, 'q')}}}}},
                          {"required", {"query"}}}}});
  }
  return Json{{"tools", list}, {"total_tools", tools}, {"has_more", false}};
}

}  // namespace halvet::bench_fixtures
