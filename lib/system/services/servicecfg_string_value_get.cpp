// A top-level string member of a service's merged configuration.
#include "qlibc/cxx.hpp"
#include "servicecfg_internal.hpp"

using quor::servicecfg::json_ref;

// Returns 1 with the string copied by qlibc::copy_cut into the cbBuf bytes of szBuf, 0 when the
// key is absent, and -1 on bad arguments, on a configuration that cannot be read, or on a member
// that is not a string.
extern "C" int QUORServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf,
                                            int cbBuf) {
    if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf < 1) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_ref root(QUORServiceCfgRootObjectGet(szServ));
    if (!root)
        return -1;
    json_object *pVal = nullptr;
    // json-c reports a member holding JSON null as present with a NULL value, so such a member
    // counts as absent here and returns 0.
    if (!json_object_object_get_ex(root.get(), szKey, &pVal) || pVal == nullptr)
        return 0;
    if (!json_object_is_type(pVal, json_type_string)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    qlibc::copy_cut(szBuf, static_cast<std::size_t>(cbBuf), json_object_get_string(pVal));
    return 1;
}
