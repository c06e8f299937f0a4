# Plots of the side-by-side comparison; run as gnuplot -e "dir='results'" bench/plot.gp
# after vidlane_bench_compare_live --out results (and, for the recovery plots,
# vidlane_bench_compare_live --recovery --out results/recovery; rdir names another place).
# Each set of plots is drawn only when its comparison's CSV is there.
if (!exists("dir")) dir = "results"
if (!exists("rdir")) rdir = dir."/recovery"
present(f) = system("[ -s '".f."' ] && echo 1 || echo 0") + 0

# compare_live.csv columns: 1 contender, 2 rate, 3 loss %, 4 round trip ms, 5 outage ms,
# 7 offered, 8 delivered, 13 delivered fraction, 14 p50 ms, 15 p99 ms.
rows(csv, c, rate, cond, cols) = "< awk -F, '$1==\"".c."\" && $2==".rate." && ".cond. \
  " {print ".cols."}' '".csv."'"

set terminal pngcairo size 1000,620 font "DejaVu Sans,11"
set grid

if (present(dir."/compare_live.csv")) {
  contenders = "vidlane udp srt"
  label(c) = c eq "vidlane" ? "Vidlane" : (c eq "udp" ? "raw UDP" : "SRT live")
  colour(c) = c eq "vidlane" ? "#1f77b4" : (c eq "udp" ? "#2ca02c" : "#d62728")
  set key outside right top

  # Latency distribution at 20 Mbit/s: 1 % loss solid, no loss dashed.
  set output dir."/latency_cdf.png"
  set title "Frame latency at 20 Mbit/s, 30 fps (loopback; solid 1 % loss, dashed no loss)"
  set xlabel "latency from send call to whole frame received (ms, log scale)"
  set ylabel "fraction of delivered frames"
  set logscale x
  set yrange [0:1.02]
  plot for [c in contenders] dir."/latency_".c."_20_1.dat" using 1:2 with steps lw 2.5 \
         lc rgb colour(c) title label(c)." 1 %", \
       for [c in contenders] dir."/latency_".c."_20_0.dat" using 1:2 with steps lw 1.5 dt 2 \
         lc rgb colour(c) title label(c)." 0 %"
  unset logscale x

  # Delivered fraction against loss, one line per contender per rate.
  set output dir."/delivered_vs_loss.png"
  set title "Whole frames delivered against datagram loss (30 fps, loopback relay)"
  set xlabel "datagram loss, server to client (%)"
  set ylabel "frames delivered whole / frames offered"
  set xrange [-0.2:5.2]
  set xtics (0, 1, 5)
  set yrange [-0.02:1.05]
  pt(r) = r == 4 ? 7 : (r == 20 ? 5 : 9)
  dash(r) = r == 4 ? 1 : (r == 20 ? 2 : 4)
  plot for [c in contenders] for [r in "4 20 100"] \
         rows(dir."/compare_live.csv", c, r, "$4==0 && $5==0", "$3, $13") using 1:2 \
         with linespoints lw 2 pt pt(r+0) ps 1.4 dt dash(r+0) lc rgb colour(c) \
         title label(c)." ".r." Mbit/s"
  reset
  set grid
}

rcsv = rdir."/compare_live.csv"
if (present(rcsv)) {
  rcontenders = "vidlane-recovery srt-budget srt vidlane udp"
  rlabel(c) = c eq "vidlane-recovery" ? "Vidlane, recovery" : \
    (c eq "vidlane" ? "Vidlane, no recovery" : (c eq "udp" ? "raw UDP" : \
    (c eq "srt" ? "SRT, default latency" : "SRT, our budget")))
  rcolour(c) = c eq "vidlane-recovery" ? "#1f77b4" : (c eq "vidlane" ? "#9467bd" : \
    (c eq "udp" ? "#2ca02c" : (c eq "srt" ? "#d62728" : "#ff7f0e")))
  rpt(c) = c eq "vidlane-recovery" ? 7 : (c eq "vidlane" ? 6 : (c eq "udp" ? 4 : \
    (c eq "srt" ? 9 : 5)))
  offered = system("awk -F, 'NR==2 {print $7}' '".rcsv."'")

  # Whole frames against random loss, one panel per round trip; 20 Mbit/s solid, 4 dashed.
  # Drawn last to first, so that ours lies on top where the lines meet at 1.
  set terminal pngcairo size 1200,520 font "DejaVu Sans,10"
  set output dir."/recovery_delivered.png"
  set multiplot title "Whole frames delivered against random loss (30 fps, ".offered. \
    " frames a cell, loopback relay; solid 20 Mbit/s, dashed 4 Mbit/s)"
  set xrange [-0.3:5.3]
  set xtics (0, 1, 5)
  set yrange [-0.02:1.05]
  set xlabel "datagram loss, server to client (%)"
  set ylabel "frames delivered whole / frames offered"
  set tmargin at screen 0.86
  set bmargin at screen 0.2
  unset key
  n = words(rcontenders)
  do for [p = 0:2] {
    rtt = word("0 20 100", p + 1)
    set lmargin at screen 0.07 + p * 0.31
    set rmargin at screen 0.35 + p * 0.31
    set title "round trip ".rtt." ms"
    if (p > 0) { unset ylabel; set format y "" }
    plot for [i=n:1:-1] rows(rcsv, word(rcontenders, i), 4, "$4==".rtt." && $5==0", "$3, $13") \
           using 1:2 with linespoints lw 1.2 dt 2 pt rpt(word(rcontenders, i)) ps 0.8 \
           lc rgb rcolour(word(rcontenders, i)), \
         for [i=n:1:-1] rows(rcsv, word(rcontenders, i), 20, "$4==".rtt." && $5==0", "$3, $13") \
           using 1:2 with linespoints lw 2 pt rpt(word(rcontenders, i)) ps 1.2 \
           lc rgb rcolour(word(rcontenders, i))
  }
  # The key alone, across the bottom: an empty plot as wide as the three panels.
  unset title; unset xlabel; unset tics; unset border; unset grid
  set lmargin at screen 0.07
  set rmargin at screen 0.97
  set tmargin at screen 0.08
  set bmargin at screen 0.02
  set key horizontal maxcols 5 center center samplen 2
  plot for [c in rcontenders] NaN with linespoints lw 2 pt rpt(c) lc rgb rcolour(c) title rlabel(c)
  unset multiplot
  reset
  set grid

  # Latency distributions at 20 Mbit/s and a 20 ms round trip: 1 % random loss, and one
  # 150 ms outage; each contender's whole frames of the cell in its key entry.
  whole(c, cond) = system("awk -F, '$1==\"".c."\" && $2==20 && ".cond. \
    " {print $8 \"/\" $7}' '".rcsv."'")
  set terminal pngcairo size 1000,560 font "DejaVu Sans,11"
  set xlabel "latency from send call to whole frame received (ms, log scale)"
  set ylabel "fraction of delivered frames"
  set logscale x
  set xrange [8:500]
  set yrange [0:1.02]
  set key bottom right invert title "whole frames"
  do for [cell in "loss outage"] {
    if (cell eq "loss") {
      set output dir."/recovery_latency_cdf.png"
      set title "Frame latency at 20 Mbit/s, 1 % random loss, 20 ms round trip (loopback relay)"
      sfx = "_20_1_rtt20.dat"; cond = "$3==1 && $4==20 && $5==0"
    } else {
      set output dir."/recovery_outage_cdf.png"
      set title "Frame latency at 20 Mbit/s through one 150 ms outage, 20 ms round trip " \
        ."(loopback relay)"
      sfx = "_20_0_rtt20_outage150.dat"; cond = "$3==0 && $4==20 && $5==150"
    }
    plot for [i=n:1:-1] rdir."/latency_".word(rcontenders, i).sfx using 1:2 with steps lw 2.2 \
           lc rgb rcolour(word(rcontenders, i)) \
           title rlabel(word(rcontenders, i))." ".whole(word(rcontenders, i), cond)
  }
}
