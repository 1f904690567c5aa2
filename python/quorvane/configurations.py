"""The measurement configurations: one Configuration each.

Everything the package knows about a configuration is here: the C exports,
the record arguments (the C records: satellites, ground points, a
description) and the numbers in the order the exports take them, their units,
scenario-file keys and plausible ranges, the display names and colours. The
API, the scenarios, the error budget, the pictures and the command line all
read it from here, so a new configuration is one more entry in ``ALL``.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Mapping

__all__ = [
    "Configuration", "RecordArgument", "NumberArgument", "Plausible", "ReferencePoint", "ALL",
    "CONFIGURATIONS",
    "ERROR_SOURCES", "SOURCE_NAMES", "NUMBERS", "configuration", "sigma_text",
    "ECEF", "STATE", "GEO", "DESCRIPTION", "SATELLITE", "STATION", "REFERENCE", "SENSORS",
    "SIGMA", "CARRIER", "CONSTELLATION",
]

# Kinds of record argument: the C record each becomes.
ECEF = "ecef"    # (x, y, z) ECEF metres: EcefPoint
STATE = "state"  # (x, y, z, vx, vy, vz) ECEF metres, Earth-fixed m/s: SatState
GEO = "geo"      # (lon, lat[, height]) degrees, metres, LONGITUDE FIRST: GeoPoint
# a quorvane.constellation.Constellation: ConstellationDescription
DESCRIPTION = "description"

# Roles of a record argument: where a scenario file gives it, how a map marks it.
SATELLITE = "satellite"  # one of the [[satellite]] tables, in order
STATION = "station"      # the [station] table
REFERENCE = "reference"  # the [reference] table
# the [[sensor]], [[measurement]] and [[reference]] tables, [noise] and [emitter]
SENSORS = "sensors"

# The tag of the configuration of any constellation.
CONSTELLATION = "constellation"

# Kinds of number argument.
SIGMA = "sigma"      # a standard deviation, >= 0; an error source of the budget
CARRIER = "carrier"  # a carrier frequency, > 0


@dataclass(frozen=True)
class Plausible:
    """The range a scenario file's number is plausible in, in the file's unit;
    the slips that would explain a value outside it; the bound past which it
    cannot be physical. Zero is always plausible (a source switched off)."""
    unit: str           # the file's unit, as messages print it
    low: float          # the plausible magnitudes, [low, high]
    high: float
    slips: tuple[tuple[float, str], ...] = ()  # (factor, what): value * factor was meant
    limit: float | None = None  # beyond this magnitude the value cannot be physical
    why: str = ""       # what the limit is

    def _meant(self, x: float) -> str:
        for factor, what in self.slips:
            y = x * factor
            if self.low <= abs(y) <= self.high:
                return f"did you mean {y:g} {self.unit}? ({what})"
        return ""

    def impossible(self, x: float) -> str:
        """Why x cannot be physical, or ''."""
        if self.limit is None or abs(x) <= self.limit:
            return ""
        meant = self._meant(x)
        return f"{self.why}" + (f"; {meant}" if meant else "")

    def slip(self, x: float) -> str:
        """'5e-08 ns: did you mean 50 ns? (...)' for an implausible x, or ''."""
        if x == 0.0 or self.low <= abs(x) <= self.high:
            return ""
        meant = self._meant(x)
        return (f"{x:g} {self.unit}: " + (meant or f"outside the plausible {self.low:g} to "
                                                   f"{self.high:g} {self.unit}; check the unit"))


# Plausible ranges by the file's unit.
PLAUSIBLE_NS = Plausible("ns", 1e-3, 1e6, ((1e9, "seconds typed as nanoseconds"),
                                           (1e-3, "picoseconds typed as nanoseconds")))
PLAUSIBLE_HZ_SIGMA = Plausible("Hz", 1e-6, 1e4, ((1e-6, "microhertz typed as hertz"),))
PLAUSIBLE_M_SIGMA = Plausible("m", 1e-4, 1e6, ((1e-3, "millimetres typed as metres"),))
PLAUSIBLE_M_S_SIGMA = Plausible("m/s", 1e-8, 1e3, ((1e-3, "mm/s typed as m/s"),))
PLAUSIBLE_MHZ = Plausible("MHz", 1e-3, 1e6, ((1e-6, "hertz typed as megahertz"),
                                             (1e-3, "kilohertz typed as megahertz")))
# A satellite's height above the ellipsoid; the Moon is 384 400 km away.
PLAUSIBLE_ALTITUDE_KM = Plausible("km", 100.0, 200_000.0, ((1e-3, "metres typed as "
                                                            "kilometres"),),
                                  limit=384_400.0, why="beyond the Moon: no orbit of the Earth")
# An orbit's semi-major axis: from the surface to the Moon.
PLAUSIBLE_AXIS_KM = Plausible("km", 6_478.0, 200_000.0, ((1e-3, "metres typed as "
                                                          "kilometres"),),
                              limit=384_400.0, why="beyond the Moon: no orbit of the Earth")


@dataclass(frozen=True)
class RecordArgument:
    """A C record among a configuration's arguments: a satellite or a ground point."""
    keyword: str  # the Python keyword, the C parameter in snake_case
    kind: str     # ECEF, STATE or GEO
    role: str     # SATELLITE, STATION or REFERENCE
    label: str    # what it is, in legends ("reference emitter")
    doc: str      # its description in the generated docstrings


@dataclass(frozen=True)
class NumberArgument:
    """A double among a configuration's arguments: a standard deviation or a carrier."""
    keyword: str
    kind: str             # SIGMA or CARRIER
    unit: str             # the library's unit, as error messages name it
    scenario_key: str     # its key in [errors] (SIGMA) or [signal] (CARRIER), unit in the name
    scenario_scale: float  # the file's value times this is the library's value
    doc: str
    name: str = ""        # its name in legends and fields ("satellite position", "carrier")
    short: str = ""       # its column heading in the command line's table
    colour: str = ""      # its colour in the budget picture
    title: Callable[[float], str] | None = None  # its part of a picture's title
    plausible: Plausible | None = None  # the file's values its unit makes plausible

    @property
    def scenario_table(self) -> str:
        return "errors" if self.kind == SIGMA else "signal"


SIGMA_TIME = NumberArgument(
    "sigma_time", SIGMA, "seconds", "sigma_time_ns", 1e-9,
    "Standard deviation of one time measurement (seconds).",
    name="time", short="time", colour="#1b9e77", title=lambda v: f"σt {v * 1e9:g} ns",
    plausible=PLAUSIBLE_NS)
SIGMA_FREQ = NumberArgument(
    "sigma_freq", SIGMA, "Hz", "sigma_freq_hz", 1.0,
    "Standard deviation of one received-frequency measurement (Hz).",
    name="frequency", short="freq", colour="#d95f02", title=lambda v: f"σf {v:g} Hz",
    plausible=PLAUSIBLE_HZ_SIGMA)
SIGMA_SAT_POS = NumberArgument(
    "sigma_sat_pos", SIGMA, "metres", "sigma_sat_pos_m", 1.0,
    "Standard deviation of each satellite position coordinate (metres).",
    name="satellite position", short="sat pos", colour="#7570b3",
    title=lambda v: f"σpos {v:g} m", plausible=PLAUSIBLE_M_SIGMA)
SIGMA_SAT_VEL = NumberArgument(
    "sigma_sat_vel", SIGMA, "m/s", "sigma_sat_vel_m_s", 1.0,
    "Standard deviation of each satellite velocity component (m/s).",
    name="satellite velocity", short="sat vel", colour="#e7298a",
    title=lambda v: f"σvel {v * 1e3:g} mm/s", plausible=PLAUSIBLE_M_S_SIGMA)
CARRIER_FREQ = NumberArgument(
    "carrier_freq", CARRIER, "Hz", "carrier_freq_mhz", 1e6,
    "The emitter's carrier (Hz), positive.", name="carrier",
    title=lambda v: f"f {v / 1e6:g} MHz", plausible=PLAUSIBLE_MHZ)
REF_CARRIER_FREQ = NumberArgument(
    "ref_carrier_freq", CARRIER, "Hz", "ref_carrier_freq_mhz", 1e6,
    "The reference emitter's carrier (Hz), positive.", name="reference carrier",
    plausible=PLAUSIBLE_MHZ)

# Every number argument, in the order a title lists them.
NUMBERS = (SIGMA_TIME, SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER_FREQ, REF_CARRIER_FREQ)


def _satellite(k: int, kind: str, doc: str = "") -> RecordArgument:
    what = ("position, ECEF metres" if kind == ECEF
            else "ECEF position (metres) and Earth-fixed velocity (m/s)")
    return RecordArgument(f"sat{k}", kind, SATELLITE, f"satellite {k}",
                          doc or f"Satellite {k}: {what}.")


@dataclass(frozen=True)
class ReferencePoint:
    """A reference station or emitter of a call: it must see every satellite it calibrates."""
    label: str          # "reference station", "reference emitter"
    keyword: str        # its record's keyword, or its name in a description
    name: str | None    # its own name, if the arguments carry one
    point: tuple[float, float, float]  # lon, lat (degrees), height (m)
    calibrates: tuple[str, ...] | None  # satellite names (satellites_in); None: all
    table: str          # where a scenario file gives it: "[reference]", "[[reference]] 2"


@dataclass(frozen=True)
class Configuration:
    """One measurement configuration and everything the package derives from it."""
    tag: str            # "2X1D": the exports' suffix and the user's name for it
    name: str           # in docstrings: "the two-time-difference configuration"
    summary: str        # in the command line's help: the geometry and the measurements
    gdop_export: str    # GDOP map over a grid region
    ellipse_export: str  # contour at a target
    covariance_export: str  # P at points
    records: tuple[RecordArgument, ...]   # in the exports' order
    numbers: tuple[NumberArgument, ...]   # in the exports' order, after the records
    # The GDOP map under a line-of-sight mask (its satellites), computed in
    # the library; None where the package masks the map itself.
    masked_gdop_export: str | None = None

    @property
    def keywords(self) -> tuple[str, ...]:
        """Every model argument's keyword: the records, then the numbers."""
        return tuple(a.keyword for a in self.records + self.numbers)

    @property
    def satellites(self) -> tuple[RecordArgument, ...]:
        return tuple(r for r in self.records if r.role == SATELLITE)

    @property
    def description(self) -> RecordArgument | None:
        """The constellation description, for a configuration whose geometry
        and errors are all in one description built from a scenario's tables."""
        return self.record(SENSORS)

    def satellites_in(self, values: Mapping) -> tuple[tuple[str, tuple[float, ...]], ...]:
        """The satellites a call's model arguments use, as (name, state): the
        satellite records by keyword, or the description's satellite sensors
        that a measurement uses, by name. The states are (x, y, z[, vx, vy,
        vz]) ECEF metres and m/s."""
        if self.description is not None:
            return values[self.description.keyword].satellites_used()
        return tuple((r.keyword, tuple(float(v) for v in values[r.keyword]))
                     for r in self.satellites)

    @property
    def parts_from_gain(self) -> bool:
        """Whether its budget's parts come from the estimator's gain: a
        description may hold more measurements than unknowns, so P is not
        linear in the variances, and the parts are K R_s K^T with the gain
        (instead of P with every other standard deviation at 0)."""
        return self.description is not None

    def budget_sources(self, values: Mapping) -> tuple[str, ...]:
        """The error sources of a call's budget, by name (a number argument's
        keyword, or a description's source name)."""
        if self.parts_from_gain:
            return tuple(n for n, _, _ in values[self.description.keyword].budget_sources())
        return tuple(n.keyword for n in self.sigmas)

    def references_in(self, values: Mapping) -> tuple["ReferencePoint", ...]:
        """The reference stations and emitters of a call's model arguments,
        each with the satellites it calibrates (by the names satellites_in
        gives them; None: every one)."""
        if self.description is not None:
            c = values[self.description.keyword]
            return tuple(ReferencePoint("reference emitter", r.name, r.name,
                                        (float(r.lon), float(r.lat), float(r.height)), sats,
                                        f"[[reference]] {k + 1}")
                         for k, (r, sats) in enumerate(c.calibrated()))
        ref = self.record(REFERENCE)
        if ref is None:
            return ()
        lon, lat, height = (tuple(values[ref.keyword]) + (0.0,))[:3]
        return (ReferencePoint(ref.label, ref.keyword, None, (lon, lat, height), None,
                               f"[{REFERENCE}]"),)

    def ground_points(self, values: Mapping, names: Mapping[str, str] | None = None
                      ) -> tuple[tuple[str, str, float, float, str], ...]:
        """(role, name, lon, lat, legend label) of the ground points of a call's
        model arguments: the station and the reference, or the ground
        receivers (STATION) and reference emitters (REFERENCE); ``names`` by
        keyword, for the records."""
        if self.description is not None:
            c = values[self.description.keyword]
            return (tuple((STATION, s.name, s.lon, s.lat, "ground receiver")
                          for s in c.grounds())
                    + tuple((REFERENCE, r.name, r.lon, r.lat, "reference emitter")
                            for r in c.references))
        names = names or {}
        return tuple((r.role, names.get(r.keyword, r.role), *tuple(values[r.keyword])[:2],
                      r.label) for r in self.records if r.role in (STATION, REFERENCE))

    def errors_text(self, values: Mapping) -> str:
        """The errors of a call's model arguments, for titles: 'σt 50 ns, σpos
        100 m', or a constellation's summary."""
        if self.description is not None:
            return values[self.description.keyword].summary()
        return sigma_text(values)

    def record(self, role: str) -> RecordArgument | None:
        """The station or the reference, if the configuration has one."""
        return next((r for r in self.records if r.role == role), None)

    @property
    def sigmas(self) -> tuple[NumberArgument, ...]:
        """The error sources: P is linear in their variances."""
        return tuple(n for n in self.numbers if n.kind == SIGMA)

    @property
    def carriers(self) -> tuple[NumberArgument, ...]:
        return tuple(n for n in self.numbers if n.kind == CARRIER)


# Every configuration, in order.
ALL: tuple[Configuration, ...] = (
    Configuration(
        tag="2X1D", name="the two-time-difference configuration",
        summary="two satellites and a ground station, two time differences",
        gdop_export="GDOP_Matrix_2X1D", ellipse_export="Error_Ellipse_2X1D",
        covariance_export="Covariance_Points_2X1D", masked_gdop_export="GDOP_Matrix_Masked_2X1D",
        records=(_satellite(1, ECEF), _satellite(2, ECEF),
                 RecordArgument("station", GEO, STATION, "ground station",
                                "Ground station of the second time difference "
                                "(lon, lat in degrees[, height in metres])."),
                 RecordArgument("ref_station", GEO, REFERENCE, "reference station",
                                "Reference station (lon, lat in degrees[, height in metres]).")),
        numbers=(SIGMA_TIME, SIGMA_SAT_POS)),
    Configuration(
        tag="DTFO", name="the time-and-frequency-difference configuration",
        summary="two moving satellites, a time and a frequency difference",
        gdop_export="GDOP_Matrix_DTFO", ellipse_export="Error_Ellipse_DTFO",
        covariance_export="Covariance_Points_DTFO", masked_gdop_export="GDOP_Matrix_Masked_DTFO",
        records=(_satellite(1, STATE), _satellite(2, STATE),
                 RecordArgument("ref_station", GEO, REFERENCE, "reference emitter",
                                "Reference emitter (lon, lat in degrees[, height in metres]).")),
        numbers=(SIGMA_TIME, SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER_FREQ,
                 REF_CARRIER_FREQ)),
    Configuration(
        tag="2DFO", name="the two-frequency-difference configuration",
        summary="three moving satellites, two frequency differences",
        gdop_export="GDOP_Matrix_2DFO", ellipse_export="Error_Ellipse_2DFO",
        covariance_export="Covariance_Points_2DFO", masked_gdop_export="GDOP_Matrix_Masked_2DFO",
        records=(_satellite(1, STATE, "Satellite common to both differences: ECEF position "
                                      "(metres) and Earth-fixed velocity (m/s)."),
                 _satellite(2, STATE), _satellite(3, STATE)),
        numbers=(SIGMA_FREQ, SIGMA_SAT_POS, SIGMA_SAT_VEL, CARRIER_FREQ)),
    Configuration(
        tag=CONSTELLATION, name="any constellation",
        summary="any sensors and time and frequency differences ([[sensor]], [[measurement]])",
        gdop_export="GDOP_Matrix_Constellation", ellipse_export="Error_Ellipse_Constellation",
        covariance_export="Covariance_Points_Constellation",
        records=(RecordArgument("description", DESCRIPTION, SENSORS, "constellation",
                                "The constellation: a quorvane.constellation.Constellation "
                                "(sensors, measurements, references, noise, height)."),),
        numbers=()),
)

_BY_TAG: Mapping[str, Configuration] = {c.tag.upper(): c for c in ALL}

# The tags, in order.
CONFIGURATIONS: tuple[str, ...] = tuple(c.tag for c in ALL)

# The error sources of each configuration, by the keyword of their standard deviation.
ERROR_SOURCES: Mapping[str, tuple[str, ...]] = {
    c.tag: tuple(n.keyword for n in c.sigmas) for c in ALL}

# An error source's name, by its keyword.
SOURCE_NAMES: Mapping[str, str] = {n.keyword: n.name for n in NUMBERS if n.kind == SIGMA}


def configuration(tag) -> Configuration:
    """A configuration by its tag ('2X1D', 'DTFO', '2DFO',
    'constellation'; any case)."""
    record = _BY_TAG.get(str(tag).upper())
    if record is None:
        raise ValueError(f"configuration must be one of {', '.join(CONFIGURATIONS)}, "
                         f"got {tag!r}")
    return record


def sigma_text(values: Mapping[str, float]) -> str:
    """The standard deviations and carrier among a call's keyword arguments, for
    titles: 'σt 50 ns, σpos 100 m'."""
    return ", ".join(n.title(values[n.keyword]) for n in NUMBERS
                     if n.title is not None and n.keyword in values)
