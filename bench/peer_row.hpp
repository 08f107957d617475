// bench/peer_row.hpp — the common form in which a benchmark prints a figure that has a peer (see
// bench/peer_row.py): one line
//   @row {"bench": ..., "case": ..., "engine": ..., "value": ..., "unit": ...}
// that ./dev bench collects; bench/peer_table.py sets each engine beside its
// peer. A unit ending in "/s" is a rate (higher is better), any other is
// lower-is-better. The project's own engine is "tavrinel".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string row_json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

inline void peer_row(std::string_view bench, std::string_view kase, std::string_view engine, double value,
                     std::string_view unit = "s") {
    std::printf("@row {\"bench\": %s, \"case\": %s, \"engine\": %s, \"value\": %.9g, \"unit\": %s}\n",
                row_json_string(bench).c_str(), row_json_string(kase).c_str(), row_json_string(engine).c_str(),
                value, row_json_string(unit).c_str());
    std::fflush(stdout);
}
