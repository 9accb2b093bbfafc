/*
 * Binds each of the three record types to the shared JSON reader and writer; field names, number
 * ranges and error texts come from the json_record descriptions, and only the layout is chosen
 * here.
 */
#include "tavik/records/daemon_state.hpp"

namespace tavik::records {

Result<DaemonLock> parse_daemon_lock(std::string_view text) { return json::read<DaemonLock>(text); }
std::string write_daemon_lock_pretty(const DaemonLock& lock) { return json::write_pretty(lock); }

Result<UpdateCache> parse_update_cache(std::string_view text) { return json::read<UpdateCache>(text); }
std::string write_update_cache(const UpdateCache& cache) { return json::write(cache); }

Result<ScriptMeta> parse_script_meta(std::string_view text) { return json::read<ScriptMeta>(text); }
std::string write_script_meta_pretty(const ScriptMeta& meta) { return json::write_pretty(meta); }

}  // namespace tavik::records
