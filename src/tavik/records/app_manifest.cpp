#include "tavik/records/app_manifest.hpp"

namespace tavik::records {

// The reader checks every string's bytes as it reads them, so text and bytes read alike.
Result<PyAppManifest> parse_pyapp_manifest(std::string_view text) { return json::read<PyAppManifest>(text); }
Result<PyAppManifest> parse_pyapp_manifest_bytes(std::string_view bytes) { return json::read<PyAppManifest>(bytes); }
std::string write_pyapp_manifest_pretty(const PyAppManifest& manifest) { return json::write_pretty(manifest); }
json::Value pyapp_manifest_value(const PyAppManifest& manifest) { return json::to_value(manifest); }

}  // namespace tavik::records
