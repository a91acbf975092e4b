#!/usr/bin/env python3
"""Writes the demo's default scenario: a delivery round from a depot.

Platform/Sim/scenarios/depot_drive.gpx  GPX 1.1 track, a point every 2 s
Platform/Sim/scenarios/depot_drive.json timed events of the same drive

The van loads at the depot, drives out on town roads, an arterial and a ring
road (with traffic lights and a jam), makes six deliveries of several minutes
where the driver walks to the door and back, and returns to the depot. On the
way it passes through a tunnel, written as a new track segment (the receiver
loses the satellites), and the events add what a phone's location service
also does: a stale cached fix when updates first start, an outage in an
underground loading bay, a batch of deferred fixes and a fix with a negative
accuracy. The output is fixed by the seed, so running the script again gives
the same files.
"""

import json
import math
import os
import random
from datetime import datetime, timedelta, timezone

SEED = 20261216
START = datetime(2026, 12, 16, 7, 0, 0, tzinfo=timezone.utc)
DEPOT = (52.50000, 13.37000)
EARTH = 6371008.8
KMH = 1 / 3.6
ACCEL = 1.4       # m/s^2
BRAKE = 2.2       # m/s^2
CORNER = 4.5      # m/s through a turn
STEP = 1.0        # simulation step, s
OUTPUT_EVERY = 2  # s between written points

rng = random.Random(SEED)


def move(lat, lon, bearing, metres):
    d = metres / EARTH
    b = math.radians(bearing)
    p1, l1 = math.radians(lat), math.radians(lon)
    p2 = math.asin(math.sin(p1) * math.cos(d) + math.cos(p1) * math.sin(d) * math.cos(b))
    l2 = l1 + math.atan2(math.sin(b) * math.sin(d) * math.cos(p1),
                         math.cos(d) - math.sin(p1) * math.sin(p2))
    return math.degrees(p2), math.degrees(l2)


def distance(a, b):
    p1, p2 = math.radians(a[0]), math.radians(b[0])
    dp, dl = p2 - p1, math.radians(b[1] - a[1])
    h = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * EARTH * math.asin(math.sqrt(h))


def bearing_to(a, b):
    p1, p2 = math.radians(a[0]), math.radians(b[0])
    dl = math.radians(b[1] - a[1])
    y = math.sin(dl) * math.cos(p2)
    x = math.cos(p1) * math.sin(p2) - math.sin(p1) * math.cos(p2) * math.cos(dl)
    return (math.degrees(math.atan2(y, x)) + 360) % 360


class Drive:
    def __init__(self):
        self.t = 0.0
        self.pos = DEPOT
        self.points = []  # (t, lat, lon)
        self.marks = {}
        self.record()

    def record(self):
        self.points.append((self.t, self.pos[0], self.pos[1]))

    def wait(self, seconds, jitter=0.0):
        end = self.t + seconds
        while self.t + STEP <= end + 1e-9:
            self.t += STEP
            if jitter:
                self.pos = move(self.pos[0], self.pos[1], rng.uniform(0, 360), rng.uniform(0, jitter))
            self.record()

    def walk(self, bearing, metres, pause):
        start = self.pos
        for direction, length in ((bearing, metres), ((bearing + 180) % 360, metres)):
            walked = 0.0
            while walked < length:
                step = min(1.35 * STEP, length - walked)
                walked += step
                self.pos = move(self.pos[0], self.pos[1], direction, step)
                self.t += STEP
                self.record()
            if direction == bearing:
                self.wait(pause)
        self.pos = start

    def drive(self, legs):
        """legs: (bearing, metres, limit km/h, light at the end?)"""
        # Split into short pieces with a slight wiggle so roads are not rulers.
        pieces = []
        for bearing, metres, limit, light in legs:
            count = max(1, int(metres // 150))
            for i in range(count):
                wiggle = rng.uniform(-4, 4)
                pieces.append([bearing + wiggle, metres / count, limit * KMH,
                               light and i == count - 1, i == count - 1])
        speed = 0.0
        for index, (bearing, length, limit, light, corner) in enumerate(pieces):
            nxt = pieces[index + 1] if index + 1 < len(pieces) else None
            if light or nxt is None:
                exit_speed = 0.0
            elif corner and abs(((nxt[0] - bearing + 180) % 360) - 180) > 30:
                exit_speed = min(CORNER, nxt[2])
            else:
                exit_speed = min(limit, nxt[2])
            done = 0.0
            while done < length - 1e-6:
                left = length - done
                # Brake in time for the end of the piece.
                safe = math.sqrt(exit_speed ** 2 + 2 * BRAKE * left)
                target = min(limit * rng.uniform(0.93, 1.0), safe)
                if speed < target:
                    speed = min(target, speed + ACCEL * STEP)
                else:
                    speed = max(target, speed - BRAKE * STEP)
                speed = max(speed, 0.8)
                step = min(speed * STEP, left)
                done += step
                self.pos = move(self.pos[0], self.pos[1], bearing, step)
                self.t += STEP
                self.record()
            speed = min(speed, exit_speed) if exit_speed > 0 else 0.0
            if light:
                self.wait(rng.choice([0, 18, 27, 35, 44, 52]))
            elif nxt is None:
                speed = 0.0

    def mark(self, name):
        self.marks[name] = self.t


d = Drive()
d.wait(240, jitter=0.0)  # loading at the depot
d.mark("depart")
d.drive([(90, 350, 30, False), (0, 1200, 50, True), (60, 2600, 70, True), (350, 1800, 50, False)])
d.mark("stop1")
d.wait(45)
d.walk(120, 38, 150)
d.wait(40)
d.mark("leave1")
d.drive([(80, 900, 30, True), (170, 1500, 50, False), (100, 3400, 80, True), (30, 1100, 50, False)])
d.mark("stop2")
d.wait(30)
d.walk(20, 25, 120)
d.wait(60)
d.mark("leave2")
d.drive([(300, 700, 30, False), (210, 2600, 50, True), (260, 1400, 50, False)])
d.mark("stop3")
d.wait(60)
d.walk(250, 55, 300)
d.wait(50)
d.mark("leave3")
d.drive([(180, 1900, 50, True), (240, 1800, 80, False)])
d.mark("jam")
d.drive([(240, 650, 5, False)])
d.mark("jamEnd")
d.drive([(240, 1800, 80, True), (200, 1200, 50, False)])
d.mark("stop4")
d.wait(40)
d.walk(330, 30, 200)
d.wait(45)
d.mark("leave4")
d.drive([(150, 2200, 50, True), (90, 5200, 80, True), (20, 1600, 50, False)])
d.mark("stop5")
d.wait(35)
d.walk(60, 45, 260)
d.wait(50)
d.mark("leave5")
d.drive([(300, 1300, 30, True), (330, 3800, 70, True), (260, 900, 50, False)])
d.mark("stop6")
d.wait(50)
d.walk(180, 20, 180)
d.wait(30)
d.mark("leave6")
# Home: one long leg north or south, one east or west, then the depot road.
entry = move(DEPOT[0], DEPOT[1], 270, 350)
corner = (entry[0], d.pos[1])
d.drive([(bearing_to(d.pos, corner), distance(d.pos, corner), 50, True),
         (bearing_to(corner, entry), distance(corner, entry), 60, False)])
d.drive([(bearing_to(d.pos, DEPOT), distance(d.pos, DEPOT), 30, False)])
d.mark("home")
d.wait(420)
d.mark("end")

# The tunnel: the first 90 s after the fourth delivery in which the van covers
# 1.7 km without stopping, on the long ring-road leg.
TUNNEL = 90
steps = {}
for (t0, a0, b0), (t1, a1, b1) in zip(d.points, d.points[1:]):
    steps[t1] = distance((a0, b0), (a1, b1))
tunnel_start = next(t for t in sorted(steps)
                    if t > d.marks["leave4"] and t % OUTPUT_EVERY == 0
                    and all(t + k in steps and steps[t + k] > 1 for k in range(1, TUNNEL + 1))
                    and sum(steps[t + k] for k in range(1, TUNNEL + 1)) > 1700)
tunnel_end = tunnel_start + TUNNEL
d.marks["tunnel"] = tunnel_start

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "..", "Platform", "Sim", "scenarios")
os.makedirs(out, exist_ok=True)

lines = ['<?xml version="1.0" encoding="UTF-8"?>',
         '<gpx version="1.1" creator="Trailkeep scenario generator" '
         'xmlns="http://www.topografix.com/GPX/1/1">',
         '  <metadata><name>Depot delivery round</name>'
         '<time>%s</time></metadata>' % START.strftime("%Y-%m-%dT%H:%M:%SZ"),
         '  <trk>', '    <name>Depot delivery round</name>', '    <trkseg>']
for i, (t, lat, lon) in enumerate(d.points):
    if i % OUTPUT_EVERY and i != len(d.points) - 1:
        continue
    if tunnel_start < t < tunnel_end:
        continue
    if t == tunnel_end:
        lines += ['    </trkseg>', '    <trkseg>']
    when = (START + timedelta(seconds=t)).strftime("%Y-%m-%dT%H:%M:%SZ")
    ele = 34 + 6 * math.sin(t / 900.0) + 2 * math.sin(t / 170.0)
    lines.append('      <trkpt lat="%.7f" lon="%.7f"><ele>%.1f</ele><time>%s</time></trkpt>'
                 % (lat, lon, ele, when))
lines += ['    </trkseg>', '  </trk>', '</gpx>', '']
with open(os.path.join(out, "depot_drive.gpx"), "w") as f:
    f.write("\n".join(lines))

m = d.marks
events = [
    {"at": 0, "type": "network", "network": "wifi"},
    {"at": 0, "type": "battery", "level": 0.31, "state": "unplugged"},
    {"at": 1, "type": "staleFix", "age": 43200},
    {"at": m["leave1"] + 200, "type": "fixBatch", "count": 10},
    {"at": m["stop3"] + 100, "type": "invalidFix"},
    {"at": m["stop4"] + 10, "type": "outage", "duration": 120},
    {"at": 20, "type": "powerSave", "enabled": True},
    {"at": m["depart"] - 30, "type": "background"},
    {"at": m["depart"] + 70, "type": "network", "network": "cellular"},
    {"at": m["depart"] + 150, "type": "battery", "level": 0.31, "state": "charging"},
    {"at": m["stop1"] + 20, "type": "battery", "level": 0.38, "state": "unplugged"},
    {"at": m["leave1"] + 30, "type": "battery", "level": 0.38, "state": "charging"},
    {"at": m["leave1"] + 600, "type": "network", "network": "none"},
    {"at": m["leave1"] + 690, "type": "network", "network": "cellular"},
    {"at": m["stop2"] + 90, "type": "suspend"},
    {"at": m["leave2"] + 120, "type": "battery", "level": 0.52, "state": "charging"},
    {"at": m["leave2"] + 130, "type": "powerSave", "enabled": False},
    {"at": m["stop3"] + 60, "type": "foreground"},
    {"at": m["stop3"] + 90, "type": "authorization", "status": "whenInUse"},
    {"at": m["stop3"] + 150, "type": "authorization", "status": "always"},
    {"at": m["stop3"] + 200, "type": "background"},
    {"at": m["stop3"] + 300, "type": "wakeUp"},
    {"at": m["jam"], "type": "activity", "activity": "automotive", "confidence": "medium"},
    {"at": m["jamEnd"], "type": "activity", "activity": "auto"},
    {"at": m["stop4"] + 30, "type": "battery", "level": 0.68, "state": "unplugged"},
    {"at": m["stop5"] + 15, "type": "battery", "level": 0.81, "state": "unplugged"},
    {"at": m["leave5"] + 20, "type": "battery", "level": 0.81, "state": "charging"},
    {"at": m["stop6"] + 120, "type": "wakeUp"},
    {"at": m["home"] + 30, "type": "network", "network": "wifi"},
    {"at": m["home"] + 60, "type": "foreground"},
    {"at": m["home"] + 180, "type": "terminate"},
    {"at": m["home"] + 240, "type": "relaunch", "background": False},
]
with open(os.path.join(out, "depot_drive.json"), "w") as f:
    f.write("[\n")
    f.write(",\n".join("  " + json.dumps(e) for e in sorted(events, key=lambda e: e["at"])))
    f.write("\n]\n")

print("points %d, duration %.0f s, marks %s" % (len(d.points), d.t, m))
