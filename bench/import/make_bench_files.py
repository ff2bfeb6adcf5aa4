#!/usr/bin/python3
"""Writes the import benchmark's files: 100 columns x 33 rows (a header and 32 track names
per column) as bench.csv, bench.xlsx (openpyxl) and bench.xls (xlwt) into the given folder."""
import csv
import os
import sys

import openpyxl
import xlwt

COLUMNS, ROWS = 100, 33


def value(r, c):
    return f"Mapping {c + 1}" if r == 0 else f"Track {c + 1}-{r}"


def main(out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "bench.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        for r in range(ROWS):
            w.writerow([value(r, c) for c in range(COLUMNS)])
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in range(ROWS):
        for c in range(COLUMNS):
            ws.cell(row=r + 1, column=c + 1, value=value(r, c))
    wb.save(os.path.join(out, "bench.xlsx"))
    book = xlwt.Workbook()
    sheet = book.add_sheet("Sheet1")
    for r in range(ROWS):
        for c in range(COLUMNS):
            sheet.write(r, c, value(r, c))
    book.save(os.path.join(out, "bench.xls"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
