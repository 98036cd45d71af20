# The node-count scaling of a logon run, from bench/run.sh --report:
#   gnuplot -e "data='DIR'; output='FILE.svg'" bench/plot.gp
# DIR holds plot-<program>.dat: nodes, median, p10 and p90 in ms.
set terminal svg size 820,520 dynamic noenhanced font "sans,13" background rgb "white"
set output output
set title "A logon run, process start to exit, by the number of nodes posted"
set xlabel "nodes posted"
set ylabel "wall time (ms, median; bars p10 to p90)"
set logscale xy
set xrange [0.8:320]
set xtics (1, 4, 16, 64, 250)
set grid xtics ytics mytics
set key top left box opaque
plot data."/plot-shell.dat"  using 1:2:3:4 with yerrorlines lw 2 pt 9 title "POSIX shell loop (flock, printf)", \
     data."/plot-zarnik.dat" using 1:2:3:4 with yerrorlines lw 3 pt 7 title "ZK120LI", \
     data."/plot-bare.dat"   using 1:2:3:4 with yerrorlines lw 2 pt 5 title "bare appends (ref_append)", \
     data."/plot-empty.dat"  using 1:2:3:4 with yerrorlines lw 2 pt 13 title "empty C++ program"
