# The request pages' instructions against input size for bench/measure.py:
# the body (shown up to 64 KiB, only read past it) and the environment.
# Called with out='PNG' and data='PREFIX' set.
set terminal pngcairo size 1100,520 font "sans,10"
set output out
set multiplot layout 1,2 title "request-page and request-data: instructions from exec to exit against input size (callgrind)"
set logscale xy
set format y "10^{%T}"
set format x "%.0s %cB"
set grid
set key top left
set ylabel "instructions"
style = "with linespoints lw 2 pt 7 ps 0.8"
do for [s in "body variables"] {
  if (s eq "body") {
    set title "the body, 1 KiB to 64 MiB of form fields, with CONTENT\\_LENGTH"
    set xlabel "body bytes"
  }
  if (s eq "variables") {
    set title "10 to 10,000 environment entries"
    set xlabel "environment bytes"
  }
  plot data . "request-data-" . s . ".dat" using 1:2 @style title "request-data", \
       data . "request-page-" . s . ".dat" using 1:2 @style title "request-page"
}
unset multiplot
