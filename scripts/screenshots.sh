#!/bin/sh
# Takes the window pictures at 100% and 125% font size (fonts only, pixels unscaled) under a
# virtual X server:
#   scripts/screenshots.sh build/tests/gui_screenshots build/screenshots
# (or `ninja -C build screenshots`). Needs xvfb-run (apt-get install xvfb xauth).
set -eu
program=$1
out=${2:-screenshots}
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing: apt-get install xvfb xauth" >&2; exit 1; }
status=0
for dpi in 96 120; do
    percent=$((dpi * 100 / 96))
    QT_QPA_PLATFORM=xcb QT_ENABLE_HIGHDPI_SCALING=0 QT_FONT_DPI=$dpi QUENDEL_TIME_SCALE=0.05 \
        xvfb-run -a -s "-screen 0 1600x1000x24" "$program" "$out/font-$percent" || status=1
done
exit $status
