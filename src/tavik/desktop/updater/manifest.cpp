/*
 * Parses the manifest strictly by the record declared for it.
 */
#include "tavik/desktop/updater/manifest.hpp"

namespace tavik::desktop::updater {

Result<ReleaseManifest> parse_manifest(std::string_view text) { return json::read<ReleaseManifest>(text); }

}  // namespace tavik::desktop::updater
