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
    json_object* report = detail::read_report(input, error);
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
