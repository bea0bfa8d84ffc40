/* Progress file, message file and update log. */
#ifndef UPDATER_PROGRESS_H
#define UPDATER_PROGRESS_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/quorupdate.log"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_LINE_FORMAT "%s=\"%s\"\n"

/* Stage letter of a progress text. */
typedef char UPDT_STAGE;
#define UPDT_STAGE_ANALYSIS 'A'
#define UPDT_STAGE_PATCH 'P'
#define UPDT_STAGE_POST 'C'
#define UPDT_STAGE_DONE 'R'
#define UPDT_STAGE_DONE_S 'S'

int UPDTSetProgress(UPDT_STAGE cStage, int iPercent);
/* 0 written; -1 cannot open or create; -2 lock busy; -3 write failed. */
int UPDTWriteLockedFile(const char *szPath, const char *szText, int blRetry);
void UPDTWriteUpdateLog(const char *szText);
int UPDTSetUpdateMessage(const char *szKey, const char *szValue);
/* Replaces the extramsg line of the message file (the file itself is
 * replaced atomically). A failure is logged with the error state.
 * Returns 1 on success, -1 on failure. */
int UPDTWriteExtraMessage(const char *szText);

#ifdef __cplusplus
}
#endif

#endif
