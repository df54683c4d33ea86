# Requests/s through the servers for bench/serving.py: one panel per number
# of connections, the six setups side by side for each page. Called with
# out='PNG' and data='PREFIX' set (PREFIX1.dat, PREFIX8.dat).
set terminal pngcairo size 1600,900 font "sans,10"
set output out
set multiplot layout 2,1 title "Requests/s through the servers (wrk, median round)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set format y "10^{%T}"
set yrange [100:*]
set grid ytics
set key outside right top
set xtics rotate by -30 left
set ylabel "requests/s"
do for [c in "1 8"] {
  t = c . (c eq "1" ? " connection" : " connections")
  set title t
  f = data . c . ".dat"
  plot for [i=2:7] f using i:xtic(1) title columnheader(i) noenhanced
}
unset multiplot
