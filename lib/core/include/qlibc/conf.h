/* Platform capability queries. */
#ifndef QLIBC_CONF_H
#define QLIBC_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_CONF_DEFAULTS "/etc.defaults/quorinfo.conf"
#define QLIBC_DUAL_HEAD_MARKER "/tmp/.dualhead"
#define QLIBC_NOT_DUAL_HEAD_MARKER "/tmp/.not.dualhead"

/* 1 when the key's platform value is "yes" in any letter case. Not cached. */
int QLIBCConfKeyIsYes(const char *szKey);
/* The answers below are computed once per process. */
int QLIBCConfIsUsbvantage(void);
int QLIBCConfSupportRaid(void);
int QLIBCConfSupportUart2(void);
/* Also remembered across processes by a marker file under /tmp. */
int QLIBCConfSupportDualHead(void);

#ifdef __cplusplus
}
#endif

#endif
