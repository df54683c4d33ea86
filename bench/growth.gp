# Instructions against input size for bench/measure.py: one panel per series,
# ours beside the peers. Called with out='PNG' and data='PREFIX' set.
set terminal pngcairo size 1500,520 font "sans,10"
set output out
set multiplot layout 1,3 title "Instructions from exec to exit against input size (callgrind)"
set logscale xy
set format y "10^{%T}"
set format x "%.0s %cB"
set grid
set key top left
set xlabel "input bytes"
set ylabel "instructions"
style = "with linespoints lw 2 pt 7 ps 0.8"
do for [s in "bytes fields entries"] {
  if (s eq "bytes") { set title "query-mirror, QUERY\\_STRING of k=v fields" }
  if (s eq "fields") { set title "query-mirror, QUERY\\_STRING of empty fields" }
  if (s eq "entries") { set title "variable-dump, 10 to 10,000 environment entries" }
  f = data . s . ".dat"
  plot f using 1:2 @style title "ours (C++, static)", \
       f using 1:3 @style title "python", \
       f using 1:4 @style title "perl", \
       f using 1:5 @style title "sh"
}
unset multiplot
