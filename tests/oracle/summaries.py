#!/usr/bin/env python3
# An independent oracle for a run folder's "region_summary.csv" and "object_summary.csv": it works
# both out again with pandas from the folder's own CSVs, "run_status.json" and "project.json",
# following the README's definitions word for word (never the program's code), and compares them
# with the files the program wrote. Prints every difference; exits 1 on any, 2 on a bad command.
"""Usage: summaries.py [--scale PIXELS/UNIT] RUN_FOLDER...

Checks each run folder's summaries against the README's definitions: the same header, the same
rows in the same order, integers exactly, other numbers to 1e-9 relative, empty fields exactly
where a value is not defined. --scale stands for a scale given in place of the project's (as
pellorin-batch --summarize --scale gives one). For every folder that agrees, one line
"ok FOLDER key=value ..." tells what the folder held (for tests to know which paths it took).
"""

import csv
import io
import json
import math
import os
import re
import sys

import numpy as np
import pandas as pd

UNITS = ("mm", "cm", "m", "in")
REL_TOL = 1e-9
# Where a value is 0 by its definition (a still object's displacement), rounding may leave a few
# units of the last place of the numbers it came from; nothing here is that small otherwise.
ABS_TOL = 1e-12

INTEGER = re.compile(r"-?[0-9]+\Z")
REAL = re.compile(r"-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:e[+-][0-9]+)?\Z")


class BadInput(Exception):
    """A file of the run folder that cannot be read as the README describes it."""


# ---------------------------------------------------------------------------------------------
# Reading the run folder
# ---------------------------------------------------------------------------------------------

def strict_json(path):
    """A JSON file read strictly: UTF-8, no NaN or Infinity, no key twice."""

    def no_constant(name):
        raise ValueError(f"{name} is no JSON number")

    def unique_keys(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError(f"a key appears twice among {keys}")
        return dict(pairs)

    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        return json.loads(text, parse_constant=no_constant, object_pairs_hook=unique_keys)
    except (OSError, ValueError) as e:
        raise BadInput(f"{path}: {e}") from e


def read_table(path, columns, integers, floats=()):
    """A run CSV with exactly `columns`; `integers` as int64, `floats` as the float32 numbers the
    run held (the README: written with 9 significant digits, read back exactly as float32)."""
    try:
        with open(path, "rb") as f:
            header = f.readline().decode("ascii").rstrip("\n")
        if header.split(",") != list(columns):
            raise BadInput(f"{path}: header {header!r}, not {','.join(columns)!r}")
        table = pd.read_csv(path, dtype=str, keep_default_na=False)
    except (OSError, UnicodeDecodeError, pd.errors.ParserError) as e:
        raise BadInput(f"{path}: {e}") from e
    for column in columns:
        text = table[column]
        if column in integers:
            bad = text[~text.str.fullmatch(INTEGER.pattern)]
            if len(bad):
                raise BadInput(f"{path}: {column} {bad.iloc[0]!r} is no integer")
            table[column] = text.astype("int64")
        elif column in floats:
            bad = text[~text.str.fullmatch(REAL.pattern)]
            if len(bad):
                raise BadInput(f"{path}: {column} {bad.iloc[0]!r} is no number")
            table[column] = text.astype("float64").astype(np.float32).astype("float64")
    return table


def parse_scale(text):
    pixels, _, unit = text.partition("/")
    try:
        value = float(pixels)
    except ValueError:
        value = float("nan")
    if not (math.isfinite(value) and value > 0) or unit not in UNITS:
        raise ValueError(f"--scale must be PIXELS/UNIT with a unit of {', '.join(UNITS)}: {text}")
    return (value, unit)


def project_scale(project, path):
    """The project's scale as (pixels_per_unit, unit), or None when it has none."""
    if "scale" not in project:
        return None
    scale = project["scale"]
    if not isinstance(scale, dict) or set(scale) != {"pixels_per_unit", "unit"}:
        raise BadInput(f"{path}: scale is not a map of pixels_per_unit and unit: {scale!r}")
    pixels, unit = scale["pixels_per_unit"], scale["unit"]
    if (isinstance(pixels, bool) or not isinstance(pixels, (int, float))
            or not math.isfinite(pixels) or pixels <= 0 or unit not in UNITS):
        raise BadInput(f"{path}: bad scale {scale!r}")
    return (float(pixels), unit)


def integer_member(document, key, path):
    value = document.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise BadInput(f"{path}: {key} is {value!r}, not an integer")
    return value


class Run:
    """What a run folder holds, read as the README describes it."""

    def __init__(self, folder, scale_override):
        self.folder = folder
        status_path = os.path.join(folder, "run_status.json")
        project_path = os.path.join(folder, "project.json")
        status = strict_json(status_path)
        project = strict_json(project_path)
        self.status = status.get("status")
        if self.status not in ("complete", "cancelled", "truncated", "failed"):
            raise BadInput(f"{status_path}: the run has not ended (status {self.status!r})")
        tracking = status.get("tracking")
        if tracking not in (0, 1) or isinstance(tracking, bool):
            raise BadInput(f"{status_path}: tracking is {tracking!r}")
        self.tracking = tracking == 1
        fps = status.get("fps")
        if isinstance(fps, bool) or not isinstance(fps, (int, float)):
            raise BadInput(f"{status_path}: fps is {fps!r}, not a number")
        # "A usable frame rate": a finite positive number; without one, no seconds.
        self.fps = float(fps) if math.isfinite(fps) and fps > 0 else None
        self.start_frame = integer_member(project, "start_frame", project_path)
        self.frame_step = integer_member(project, "frame_step", project_path)
        self.scale = (scale_override if scale_override is not None
                      else project_scale(project, project_path))

        def table(name, columns, integers, floats=()):
            return read_table(os.path.join(folder, name), columns, integers, floats)

        self.frames = table("processed_frames.csv", ["frame_number"], {"frame_number"})
        regions = table("rois_metadata.csv", ["ROI_Index", "x", "y", "width", "height"],
                        {"ROI_Index", "x", "y", "width", "height"})
        self.regions = regions.ROI_Index.tolist() or [0]
        self.blobs = table(
            "blob_properties.csv",
            ["frame_number", "roi_index", "blob_index", "area", "x", "y", "width", "height"],
            {"frame_number", "roi_index", "blob_index", "x", "y", "width", "height"}, {"area"})
        self.tracks = None
        if self.tracking:
            self.tracks = table("trajectories.csv",
                                ["object_id", "frame", "x", "y", "area", "roi_index"],
                                {"object_id", "frame", "roi_index"}, {"x", "y", "area"})


# ---------------------------------------------------------------------------------------------
# The summaries as the README defines them: rows of (kind, value), kind "int" or "real", and
# value None where the field must be empty
# ---------------------------------------------------------------------------------------------

def seconds(frames, run):
    return None if run.fps is None else frames / run.fps


def per_unit(value, run, power=1):
    return None if value is None else value / run.scale[0] ** power


def object_columns(run):
    columns = ["object_id", "roi_index", "first_frame", "last_frame", "observations",
               "duration_s", "path_length_px", "net_displacement_px", "mean_speed_px_per_s",
               "max_speed_px_per_s", "mean_area_px2"]
    if run.scale is not None:
        u = run.scale[1]
        columns += [f"path_length_{u}", f"net_displacement_{u}", f"mean_speed_{u}_per_s",
                    f"max_speed_{u}_per_s", f"mean_area_{u}2"]
    return columns


def region_columns(run):
    columns = ["roi_index", "sampled_frames", "frames_with_objects", "fraction_with_objects",
               "seconds_with_objects", "entries", "first_frame", "latency_s", "mean_count",
               "max_count"]
    if run.tracking:
        columns += ["objects", "path_length_px"]
        if run.scale is not None:
            columns += [f"path_length_{run.scale[1]}"]
    return columns


def object_rows(run, problems):
    """One row per object: a list of (kind, value) in object_columns' order."""
    rows = []
    for object_id, rows_of in run.tracks.groupby("object_id", sort=True):
        seen = rows_of.sort_values("frame", kind="stable")
        if seen.frame.duplicated().any():
            problems.append(f"trajectories.csv: object {object_id} has two rows in one frame")
        if seen.roi_index.nunique() != 1:
            problems.append(f"trajectories.csv: object {object_id} changes region")
        f = seen.frame.to_numpy()
        x = seen.x.to_numpy()
        y = seen.y.to_numpy()
        steps = [math.sqrt((x[k + 1] - x[k]) ** 2 + (y[k + 1] - y[k]) ** 2)
                 for k in range(len(f) - 1)]
        path = math.fsum(steps)
        net = math.sqrt((x[-1] - x[0]) ** 2 + (y[-1] - y[0]) ** 2)
        duration = seconds(int(f[-1] - f[0]), run)
        mean_speed = None if not duration else path / duration
        max_speed = None
        if steps and run.fps is not None:
            max_speed = max(steps[k] / ((int(f[k + 1]) - int(f[k])) / run.fps)
                            for k in range(len(steps)))
        mean_area = math.fsum(seen.area.to_numpy()) / len(seen)
        row = [("int", int(object_id)), ("int", int(seen.roi_index.iloc[0])),
               ("int", int(f[0])), ("int", int(f[-1])), ("int", len(seen)),
               ("real", duration), ("real", path), ("real", net), ("real", mean_speed),
               ("real", max_speed), ("real", mean_area)]
        if run.scale is not None:
            row += [("real", per_unit(path, run)), ("real", per_unit(net, run)),
                    ("real", per_unit(mean_speed, run)), ("real", per_unit(max_speed, run)),
                    ("real", per_unit(mean_area, run, 2))]
        rows.append(row)
    return rows


def region_rows(run, objects):
    """One row per region: a list of (kind, value) in region_columns' order."""
    frames = run.frames.frame_number.tolist()
    n = len(frames)
    # Rows of blob_properties.csv per frame (rows) and region (columns).
    counts = pd.crosstab(run.blobs.frame_number, run.blobs.roi_index)
    path_of = {row[0][1]: row[6][1] for row in objects}
    rows = []
    for region in run.regions:
        per_frame = counts[region] if region in counts.columns else pd.Series(dtype="int64")
        has = [per_frame.get(frame, 0) > 0 for frame in frames]
        with_objects = sum(has)
        entries = sum(1 for i in range(n) if has[i] and (i == 0 or not has[i - 1]))
        first = next((frame for frame, h in zip(frames, has) if h), None)
        latency = None if first is None else seconds(first - run.start_frame, run)
        rows_in_region = int(per_frame.sum())
        row = [("int", int(region)), ("int", n), ("int", with_objects),
               ("real", with_objects / n if n else None),
               # A sampled frame stands for frame_step frames.
               ("real", seconds(with_objects * run.frame_step, run)),
               ("int", entries), ("int", first), ("real", latency),
               ("real", rows_in_region / n if n else None),
               ("int", int(per_frame.max()) if len(per_frame) else 0)]
        if run.tracking:
            ids = set(run.tracks.object_id[run.tracks.roi_index == region].tolist())
            path = math.fsum(path_of[i] for i in ids)
            row += [("int", len(ids)), ("real", path)]
            if run.scale is not None:
                row += [("real", per_unit(path, run))]
        rows.append(row)
    return rows


# ---------------------------------------------------------------------------------------------
# Comparing with the program's files
# ---------------------------------------------------------------------------------------------

def significant_digits(text):
    mantissa = text.lstrip("-").split("e")[0].replace(".", "").lstrip("0")
    return len(mantissa.rstrip("0"))


def compare_field(field, kind, value):
    """Why `field` does not say `value`, or None when it does."""
    if value is None:
        return None if field == "" else f"{field!r}, should be empty"
    if kind == "int":
        return None if INTEGER.match(field) and int(field) == value else \
            f"{field!r}, should be {value}"
    if not REAL.match(field):
        return f"{field!r}, should be {value!r}"
    if significant_digits(field) > 12:
        return f"{field!r} has more than 12 significant digits"
    if math.isclose(float(field), value, rel_tol=REL_TOL, abs_tol=ABS_TOL):
        return None
    if value == 0:
        return f"{field}, should be 0"
    return (f"{field}, should be {value!r} "
            f"(relative difference {abs(float(field) - value) / abs(value):.3g})")


def compare_file(path, columns, expected, problems):
    name = os.path.basename(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        problems.append(f"{name}: cannot be read: {e.strerror}")
        return
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        problems.append(f"{name}: holds bytes that are not ASCII")
        return
    if not text.endswith("\n") or "\r" in text or '"' in text:
        problems.append(f"{name}: lines must be plain fields, each line ended by a line feed")
    try:
        lines = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    except csv.Error as e:
        problems.append(f"{name}: not CSV: {e}")
        return
    if not lines:
        problems.append(f"{name}: has no header")
        return
    header, got_rows = lines[0], lines[1:]
    if header != columns:
        problems.append(f"{name}: header\n    {','.join(header)}\n  should be\n"
                        f"    {','.join(columns)}")
        return
    if len(got_rows) != len(expected):
        problems.append(f"{name}: {len(got_rows)} rows, should be {len(expected)}")
    for got, want in zip(got_rows, expected):
        where = f"{name} {columns[0]} {want[0][1]}"
        if len(got) != len(want):
            problems.append(f"{where}: {len(got)} fields, should be {len(want)}")
            continue
        for field, column, (kind, value) in zip(got, columns, want):
            why = compare_field(field, kind, value)
            if why:
                problems.append(f"{where} {column}: {why}")


def consistency(run, problems):
    """Rows the README says cannot be: detections in frames that were not sampled."""
    sampled = set(run.frames.frame_number.tolist())
    tables = [("blob_properties.csv", run.blobs.frame_number)]
    if run.tracking:
        tables.append(("trajectories.csv", run.tracks.frame))
    for name, frames in tables:
        stray = sorted(set(frames.tolist()) - sampled)
        if stray:
            problems.append(f"{name}: frames {stray[:5]} are not in processed_frames.csv")


def check(folder, scale_override):
    """The differences found in one run folder, and what it held."""
    problems = []
    try:
        run = Run(folder, scale_override)
    except BadInput as e:
        return [f"cannot read the run folder: {e}"], None
    consistency(run, problems)
    objects = object_rows(run, problems) if run.tracking else []
    regions = region_rows(run, objects)
    compare_file(os.path.join(folder, "region_summary.csv"), region_columns(run), regions,
                 problems)
    object_path = os.path.join(folder, "object_summary.csv")
    if run.tracking:
        compare_file(object_path, object_columns(run), objects, problems)
    elif os.path.lexists(object_path):
        problems.append("object_summary.csv: a region analysis writes none")

    regained = 0
    if run.tracking:
        # Objects lost for at least one sampled frame and found again under the same id.
        regained = int(sum((g.sort_values("frame").frame.diff() > run.frame_step).any()
                           for _, g in run.tracks.groupby("object_id")))
    facts = {
        "status": run.status,
        "tracking": int(run.tracking),
        "fps": "usable" if run.fps is not None else "none",
        "scale": f"{run.scale[0]:g}/{run.scale[1]}" if run.scale else "none",
        "sampled": len(run.frames),
        "regions": len(regions),
        "blobs": len(run.blobs),
        "objects": len(objects),
        "single": sum(1 for row in objects if row[4][1] == 1),
        "regained": regained,
        "max_entries": max(row[5][1] for row in regions),
    }
    return problems, facts


def main(argv):
    args = argv[1:]
    scale = None
    if args[:1] == ["--scale"]:
        if len(args) < 2:
            print(__doc__, file=sys.stderr)
            return 2
        try:
            scale = parse_scale(args[1])
        except ValueError as e:
            print(e, file=sys.stderr)
            return 2
        args = args[2:]
    if not args or any(a.startswith("-") for a in args):
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for folder in args:
        problems, facts = check(folder, scale)
        if problems:
            failed = True
            print(f"DIFFERENT {folder}")
            for problem in problems:
                print(f"  {problem}")
        else:
            print(f"ok {folder} " + " ".join(f"{k}={v}" for k, v in facts.items()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
