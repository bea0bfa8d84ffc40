/* Queries about how the appliance boots. */
#ifndef QUOR_MANUTIL_H
#define QUOR_MANUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_USB_BOOT_INDICATOR "/proc/sys/kernel/quor_dyn_module"

/* 1 when the system boots from a separate USB boot device, else 0. */
int QUORManutilIsUsbBoot(void);

#ifdef __cplusplus
}
#endif

#endif
