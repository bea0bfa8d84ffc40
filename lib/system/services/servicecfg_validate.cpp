// Validation of a default service configuration file against the schema.
#include <cerrno>
#include <unistd.h>

#include "servicecfg_internal.hpp"

using quor::servicecfg::json_ref;

// Each row gives a key, its parent object (nullptr for the top level), the expected json type and
// an optional flag (1 optional, 0 required). The row with a null key ends the table, and
// Validate's loop stops there. When an optional row's parent is missing, the row passes without
// its key being looked at.
extern "C" const SERVICECFG_SCHEMA_ENTRY gServiceCfgSchema[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_quorservice", nullptr, json_type_array, 1},
    {"conflict_quorservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

namespace {

// Tests one schema row; false (after its message) when the row fails.
bool RowPasses(json_object *pRoot, const SERVICECFG_SCHEMA_ENTRY &row) {
    // Top-level rows look the key up in the root itself.
    json_object *pContainer = pRoot;
    if (row.szParent != nullptr) {
        // A parent that is JSON null is there but is no object: it fails
        // the row below, as any container that is not an object does.
        if (!json_object_object_get_ex(pRoot, row.szParent, &pContainer)) {
            if (row.blOptional)
                return true;
            QLOG_ERR("required object [%s] is not exist", row.szParent);
            return false;
        }
    }
    // Top-level rows check the root here too. A file holding a JSON array fails on the first row,
    // with "(null)" in the message.
    if (!json_object_is_type(pContainer, json_type_object)) {
        QLOG_ERR("[%s] is not a json type object",
                 row.szParent != nullptr ? row.szParent : "(null)");
        return false;
    }
    json_object *pMember = nullptr;
    // A member that is JSON null counts as missing, exactly like an absent one.
    if (!json_object_object_get_ex(pContainer, row.szKey, &pMember) || pMember == nullptr) {
        if (row.blOptional)
            return true;
        QLOG_ERR("required key [%s] not exist", row.szKey);
        return false;
    }
    // The table keeps the type as an int, so it is cast back to json_type for the comparison.
    if (!json_object_is_type(pMember, static_cast<json_type>(row.iJsonType))) {
        QLOG_ERR("[%s] json type is not correct", row.szKey);
        return false;
    }
    // This holds even for optional rows: an optional array that is present but empty, such as
    // "share": [], fails.
    if (row.iJsonType == json_type_array && json_object_array_length(pMember) == 0) {
        QLOG_ERR("[%s] json array is empty", row.szKey);
        return false;
    }
    return true;
}

} // namespace

// Returns 0 when every row passes and -1 otherwise. *pblTooLarge is written before any argument
// check, so it must point to a bool. It becomes true only when JsonFromFile reports too_large.
int quor::servicecfg::Validate(const char *szPath, bool *pblTooLarge) {
    *pblTooLarge = false;
    if (szPath == nullptr) {
        QLOG_ERR("Bad Parameters.");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only a missing file gets QLIBC_ERR_NO_SUCH_FILE. An unreadable file and any other access
    // failure get QLIBC_ERR_SYSTEM_FAILED.
    if (::access(szPath, R_OK) != 0) {
        QLIBC_ERROR(errno == ENOENT ? QLIBC_ERR_NO_SUCH_FILE : QLIBC_ERR_SYSTEM_FAILED);
        return -1;
    }
    json_ref root;
    const quor::servicecfg::json_read read = quor::servicecfg::JsonFromFile(szPath, root);
    // A file that is too large returns without a log line or an error code, and the caller learns
    // of it through the flag alone.
    if (read == quor::servicecfg::json_read::too_large) {
        *pblTooLarge = true;
        return -1;
    }
    // Any other read failure leaves root empty and is reported as bad format.
    if (!root) {
        QLOG_ERR("[%s] is not a json format file.", szPath);
        QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    // Checking stops at the first failing row, so only that row's message is logged.
    for (const SERVICECFG_SCHEMA_ENTRY *pRow = gServiceCfgSchema; pRow->szKey != nullptr; ++pRow) {
        if (!RowPasses(root.get(), *pRow)) {
            QLOG_ERR("[%s] CheckFromat failed", szPath);
            QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
            return -1;
        }
    }
    return 0;
}

// The C entry drops the too-large flag, so its callers see only -1 for that case.
extern "C" int QUORServiceCfgValidate(const char *szPath) {
    bool blTooLarge = false;
    return quor::servicecfg::Validate(szPath, &blTooLarge);
}
