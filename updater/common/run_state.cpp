// The process-wide run state of common/updater.h. It lives in the ground of the
// updater, so that every folder that reads it links only downward; the command
// line (run/updater_main.cpp) and the run set it.
#include "common/updater.h"

char gszVolume[32];
char gszLang[8];
char gszArgv0[1024];
char gszUpdaterDir[256];
int gblGroupUpdate;
int gblEmmcBoot;
int gblNetInstall;
