/*
 * Merges user ids with their session ids, and the denied user ids, from an INI file into a service
 * configuration.
 */
#include "zorefserviceconfig.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zoai::refservice {

bool loadUsersFile(const std::string& path, ZoRefServiceConfig& config, std::string& error)
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    try {
        // Parsing fills a separate tree first, so a file that fails to parse leaves config
        // untouched.
        pt::read_ini(path, tree);
    } catch (const pt::ini_parser_error& e) {
        // The parser's message names the file and line, never a value.
        error = e.message() + " (line " + std::to_string(e.line()) + ")";
        return false;
    }
    if (auto users = tree.get_child_optional("users")) {
        // Entries add to what config already holds, and an id already there takes the file's
        // value. A missing section adds nothing.
        for (const auto& entry : *users)
            config.users[entry.first] = entry.second.get_value<std::string>();
    }
    if (auto denied = tree.get_child_optional("denied")) {
        for (const auto& entry : *denied)
            config.denied.insert(entry.first);
    }
    return true;
}

} // namespace zoai::refservice
