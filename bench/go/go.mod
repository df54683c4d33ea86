module requestdata

go 1.19
