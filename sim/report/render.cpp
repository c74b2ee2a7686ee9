// kest-rehearse render: the page of any report already written, the same
// page the rehearsal (or merge) writes, drawn from the JSON alone.
#include <json-c/json.h>

#include <iostream>

#include "report/internal.hpp"
#include "report/page/page.hpp"

namespace rehearse {

int render(const std::string& input, const std::string& html)
{
    std::string error;
    json_object* report = detail::read_report(input, error, detail::Proof::AsItIs);
    if (report != nullptr && !error.empty()) {
        // The page says so in its header too: its notes are the report's.
        std::cerr << "kest-rehearse render: " << error << ": drawn as it is\n";
        json_object* notes = member(report, "notes");
        if (notes == nullptr) {
            notes = json_object_new_array();
            json_object_object_add(report, "notes", notes);
        }
        json_object_array_add(notes, json_object_new_string(("this report does not prove itself: " + error).c_str()));
        error.clear();
    }
    if (report == nullptr || !write_page(report, html, error)) {
        json_object_put(report);
        std::cerr << "kest-rehearse render: " << error << "\n";
        return 2;
    }
    json_object_put(report);
    std::cout << "rendered " << input << " as " << html << "\n";
    return 0;
}

}  // namespace rehearse
