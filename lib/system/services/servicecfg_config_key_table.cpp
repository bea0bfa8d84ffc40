// Where each list-valued item of a service configuration lives, and the
// layer that a change of it is written to.
#include "servicecfg_internal.hpp"

// Rows are scanned up to the all-null terminator. A null parent puts the key at the top level of
// the configuration; otherwise it lies inside the named object. The last column is the layer a
// change is written to: custom goes to the runtime layer, and every other item to the override
// layer.
extern "C" const SERVICECFG_CONFIG_KEY gServiceCfgConfigKeyTable[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_CONFIG_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_quorservice", nullptr, SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_quorservice", nullptr, SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL, "firewall_section_map", nullptr, SERVICECFG_CONFIG_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_CONFIG_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// Answers the table itself, ending with its all-null row.
extern "C" const SERVICECFG_CONFIG_KEY *QUORServiceCfgConfigKeyTableGet(void) {
    return gServiceCfgConfigKeyTable;
}
