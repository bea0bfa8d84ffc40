#!/bin/sh
# Runs a program of the target build under qemu-ppc (CTest's emulator for the
# preset "ppc"). As root it runs without CAP_SYS_TIME: under qemu-ppc the
# target's call 405 is clock_adjtime64, passed on to this machine's clock.
set -eu
if [ "$(id -u)" = 0 ]; then
    exec setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
        qemu-ppc -L /usr/powerpc-linux-gnu "$@"
fi
exec qemu-ppc -L /usr/powerpc-linux-gnu "$@"
