# Plots of the congestion benchmark; run as gnuplot -e "dir='results/congestion'" bench/congestion/plot.gp
# after vidlane_bench_congestion --out results/congestion. One PNG per cell
# (congestion_<cell>.png), three panels against time, one line per contender:
# the camera's offer at the bottleneck with the link's capacity (and, thin and
# dashed, the oracle's encoder setting and the congestion target), whole frames
# a second, and frame latency. A cell with two cameras draws the second dashed.
if (!exists("dir")) dir = "results/congestion"
if (!exists("cells")) cells = "steps steps-rtt20 steps-rtt100 drop-1 sawtooth loss shared clean"
contenders = "vidlane vidlane-norecovery oracle vidlane-cc"
present(f) = system("[ -s '".f."' ] && echo 1 || echo 0") + 0
label(c) = c eq "vidlane" ? "today (recovery on)" : (c eq "vidlane-norecovery" ? "today, recovery off" : \
  (c eq "oracle" ? "oracle encoder (0.85 x capacity)" : "congestion control"))
colour(c) = c eq "vidlane" ? "#d62728" : (c eq "vidlane-norecovery" ? "#9467bd" : \
  (c eq "oracle" ? "#2ca02c" : "#1f77b4"))
# <cell>_<contender>.csv: 1 second, 2 flow, 3 capacity, 4 offered, 10 encoder,
# 12 target, 15 whole fps, 20 latency p99 ms.
file(cell, c) = dir."/".cell."_".c.".csv"
flow(n, col) = column(2) == n ? column(col) : NaN

set datafile separator ","
set datafile missing "nan"
set terminal pngcairo size 1000,1050 font "DejaVu Sans,10"
set grid
set xlabel "time since the stream started (s)"

do for [cell in cells] {
  ref = present(file(cell, "oracle")) ? file(cell, "oracle") : file(cell, "vidlane")
  if (present(ref)) {
    two = system("awk -F, 'NR > 1 && $2 == 2 { print 1; exit }' '".ref."'") eq "1"
    # One plot command per panel, built from the contenders that ran.
    rate = ""; fps = ""; lat = ""
    do for [c in contenders] {
      f = file(cell, c)
      if (present(f)) {
        do for [n = 1:(two ? 2 : 1)] {
          style = sprintf("with steps lw 2 dt %d lc rgb '%s' %s", n, colour(c), \
                          n == 1 ? "title '".label(c)."'" : "notitle")
          rate = rate.sprintf("'%s' using 1:(flow(%d, 4)) %s, ", f, n, style)
          fps = fps.sprintf("'%s' using 1:(flow(%d, 15)) %s, ", f, n, style)
          lat = lat.sprintf("'%s' using 1:(flow(%d, 20)) %s, ", f, n, style)
        }
        if (c eq "oracle") {
          rate = rate.sprintf("'%s' using 1:(flow(1, 10)) with steps lw 1 dt 3 lc rgb '%s' title 'oracle encoder setting', ", f, colour(c))
        }
        if (c eq "vidlane-cc") {
          rate = rate.sprintf("'%s' using 1:(flow(1, 12)) with steps lw 1 dt 3 lc rgb '%s' title 'congestion target', ", f, colour(c))
        }
      }
    }
    if (two) {
      rate = rate.sprintf("'%s' using 1:(flow(1, 3) / 2) with steps lw 2 dt 2 lc rgb '#555555' title 'each camera''s share', ", ref)
    }
    rate = rate.sprintf("'%s' using 1:(flow(1, 3)) with steps lw 3 lc rgb '#555555' title 'capacity'", ref)
    set output dir."/congestion_".cell.".png"
    set multiplot layout 3,1
    set key horizontal top center outside maxcols 3
    set ylabel "Mbit/s at the bottleneck"
    set yrange [0:*]
    set title "cell ".cell.": offered by the camera".(two ? "s (the second dashed)" : "")." at the bottleneck (link bytes), and its capacity"
    eval("plot ".rate)
    unset key
    set ylabel "whole frames / s"
    set yrange [0:45]
    set title "whole frames a second at the viewer (30 sent)"
    eval("plot ".fps[1:strlen(fps) - 2])
    set ylabel "ms (log scale)"
    set logscale y
    set yrange [10:10000]
    set title "frame latency: p99 of the frames taken in each second, send call to whole frame"
    eval("plot ".lat[1:strlen(lat) - 2])
    unset logscale y
    unset multiplot
  }
}
