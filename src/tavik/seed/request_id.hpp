#pragma once
// The random part of the cloud link's request ids.

#include <string>

namespace tavik::seed {

// Six random characters from "0123456789abcdefghijklmnopqrstuvwxyz", each drawn uniformly from a
// cryptographically strong per-thread generator seeded from the operating system.
std::string request_id_suffix();

}  // namespace tavik::seed
