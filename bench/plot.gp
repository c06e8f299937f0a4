# Plots of the side-by-side comparison; run as gnuplot -e "dir='results'" bench/plot.gp
# after vidlane_bench_compare_live --out results.
if (!exists("dir")) dir = "results"
contenders = "vidlane udp srt"
label(c) = c eq "vidlane" ? "Vidlane" : (c eq "udp" ? "raw UDP" : "SRT live")
colour(c) = c eq "vidlane" ? "#1f77b4" : (c eq "udp" ? "#2ca02c" : "#d62728")

set terminal pngcairo size 1000,620 font "DejaVu Sans,11"
set grid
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
series(c, r) = "< awk -F, '$1==\"".c."\" && $2==".r." {print $3, $11}' ".dir."/compare_live.csv"
pt(r) = r == 4 ? 7 : (r == 20 ? 5 : 9)
dash(r) = r == 4 ? 1 : (r == 20 ? 2 : 4)
plot for [c in contenders] for [r in "4 20 100"] series(c, r) using 1:2 with linespoints \
       lw 2 pt pt(r+0) ps 1.4 dt dash(r+0) lc rgb colour(c) title label(c)." ".r." Mbit/s"
