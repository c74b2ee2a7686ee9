// The rehearsal's page: one self-contained HTML file drawn from a JSON
// report alone (its styles, its script and its data inline, nothing
// fetched), so that `kest-rehearse render` draws from any report the same
// page a rehearsal writes.
#pragma once

#include <string>

struct json_object;

namespace rehearse {

// The page of `report` (a JSON report, report.schema.json); write_page
// (report.hpp) writes it.
std::string page_html(json_object* report);

}  // namespace rehearse
