"""Request and response models of the planner's JSON API (pydantic 1.10).

A scenario travels as its document: the TOML file's tables and keys, with
their units in the key names, so a 422 names the key a user knows from the
file (``scenario.errors.sigma_time_ns``). Every number must be finite; the
checks that need the whole scenario (which keys a configuration needs, how
a satellite is given) are the scenario reader's own, so a document and a
file pass the same checks. The [errors] and [signal] keys are the
configurations' (``quorvane.configurations.NUMBERS``) and, for a scenario
driven by its signal, the signal's (``quorvane.scenario.signal.SIGNAL_KEYS``:
those the scenario reader checks itself, with its own messages); a document of
a constellation has its [[sensor]], [[measurement]] and [[reference]] tables.
"""
from __future__ import annotations

import re
from typing import Dict, List, Optional, Union

import numpy as np
from pydantic import (BaseModel, Extra, StrictBool, StrictFloat, StrictInt, confloat, conint,
                      conlist, constr, create_model, root_validator, validator)

from .. import configurations
from ..scenario.signal import LINK_KEYS, SIGNAL_KEYS

# The server's caps, stated in the API's description and its 413/422 messages.
MAX_GRID_POINTS = 4_000_000
MAX_BODY_BYTES = 1 << 20
MAX_POINTS = 10_000
MAX_TARGETS = 100
# Epochs of a scenario's window: reading a scenario propagates every satellite
# over all of them (a day at 10 s is 8640).
MAX_EPOCHS = 10_000
# Tables of a constellation.
MAX_SENSORS = 64
MAX_MEASUREMENTS = 256
MAX_REFERENCES = 64
# A colour scale the page can draw: a micrometre to a million kilometres.
COLOUR_RANGE_M = (1e-6, 1e12)

Finite = confloat(allow_inf_nan=False)
Latitude = confloat(ge=-90.0, le=90.0, allow_inf_nan=False)
Sigma = confloat(ge=0.0, allow_inf_nan=False)
Carrier = confloat(gt=0.0, allow_inf_nan=False)
Name = constr(max_length=200)
Vector3 = conlist(Finite, min_items=3, max_items=3)
# A satellite's 6 × 6 position-velocity covariance (m², m²/s, m²/s²).
Matrix6 = conlist(conlist(Finite, min_items=6, max_items=6), min_items=6, max_items=6)


class _Strict(BaseModel):
    class Config:
        extra = Extra.forbid


# --------------------------------------------------------------------------
# The scenario document (the TOML file's structure)


class RegionDoc(_Strict):
    lat_min_deg: Latitude
    lat_max_deg: Latitude
    lon_min_deg: Finite
    lon_max_deg: Finite
    step_deg: Finite

    @validator("step_deg")
    def _nonzero(cls, v):
        if v == 0.0:
            raise ValueError("must be a non-zero number of degrees")
        return v


def _numbers_doc(name: str, kind: str, number) -> type:
    """The [errors] (SIGMA) or [signal] (CARRIER) table: every key the records give it."""
    keys = {n.scenario_key: (Optional[number], None) for n in configurations.NUMBERS
            if n.kind == kind}
    return create_model(name, __base__=_Strict, **keys)


ErrorsDoc = _numbers_doc("ErrorsDoc", configurations.SIGMA, Sigma)

# A signal key's value as it travels: the scenario reader checks it (a number,
# finite, > 0 where it must be, its plausible range), so a document and a file
# meet the same one-line messages in the file's units.
SignalValue = Union[StrictBool, StrictInt, StrictFloat, constr(strict=True, max_length=100)]
_KEY = re.compile(r"^[A-Za-z0-9_]{1,64}$")


class _SignalDoc(BaseModel):
    """[signal]: the configurations' carriers, checked here, and a signal-driven
    scenario's emitter, signal terms and satellites' link, checked by the scenario
    reader (scenario/signal.py). A key it does not know goes to the reader too, which
    names it with its "did you mean"; only short keys with one plain value."""

    class Config:
        extra = Extra.allow

    @root_validator(pre=True)
    def _plain_extras(cls, values):
        for k, v in values.items():
            if k in cls.__fields__:
                continue
            if not _KEY.match(str(k)) or not isinstance(v, (bool, int, float, str)) or (
                    isinstance(v, str) and len(v) > 100):
                raise ValueError(f"{str(k)[:64]!r} is no key of [signal]")
        return values


SignalDoc = create_model(
    "SignalDoc", __base__=_SignalDoc,
    **{n.scenario_key: (Optional[Carrier], None) for n in configurations.NUMBERS
       if n.kind == configurations.CARRIER},
    **{k.key: (Optional[SignalValue], None) for k in SIGNAL_KEYS})
# A receiver's own link keys, beside [signal]'s: a satellite's, a sensor's, a 2X1D station's.
LinkDoc = create_model("LinkDoc", __base__=_Strict,
                       **{k: (Optional[SignalValue], None) for k in LINK_KEYS})


UtcText = constr(max_length=40)  # ISO 8601 ending in Z; the scenario reader checks the form


class TimeDoc(_Strict):
    """The [time] table: epoch_utc, or start_utc, stop_utc and step_s (the reader checks
    which). No eop_file: the planner reads no file a request names."""
    epoch_utc: Optional[UtcText]
    start_utc: Optional[UtcText]
    stop_utc: Optional[UtcText]
    step_s: Optional[confloat(gt=0.0, allow_inf_nan=False)]
    gdop_threshold_m: Optional[confloat(gt=0.0, allow_inf_nan=False)]

    @validator("step_s")
    def _few_epochs(cls, v, values):
        check_epochs({**values, "step_s": v})
        return v


def check_epochs(time_table) -> None:
    """ValueError when a [time] window holds more epochs than the server reads."""
    from .. import timescale
    if not isinstance(time_table, dict):
        return
    start, stop, step = (time_table.get(k) for k in ("start_utc", "stop_utc", "step_s"))
    try:
        t0 = timescale.parse_utc(start, "start_utc")
        t1 = timescale.parse_utc(stop, "stop_utc")
        step = float(step)
    except (TypeError, ValueError):
        return  # malformed: the scenario reader says how
    if step > 0.0 and (t1 - t0) / np.timedelta64(1, "s") / step >= MAX_EPOCHS:
        raise ValueError(f"a window of more than {MAX_EPOCHS} epochs is more than this server "
                         f"reads; use a larger step_s or a shorter window")


class ElementsDoc(_Strict):
    semi_major_axis_km: Optional[Finite]
    altitude_km: Optional[Finite]
    eccentricity: Finite
    inclination_deg: Finite
    raan_deg: Finite
    arg_perigee_deg: Finite
    mean_anomaly_deg: Finite
    epoch_utc: UtcText
    j2: Optional[bool]
    frame: Optional[constr(max_length=40)]


class CircularDoc(_Strict):
    altitude_km: Finite
    inclination_deg: Finite
    raan_deg: Finite
    phase_deg: Finite
    epoch_utc: UtcText
    j2: Optional[bool]
    frame: Optional[constr(max_length=40)]


class SatelliteDoc(LinkDoc):
    """One of the constant forms: geostationary_lon_deg; position_m; or a sub-point
    with altitude, speed and heading (velocity_m_s goes with the first two); or a moving
    form, which needs [time]: tle (the two lines), elements or circular. No file
    forms (tle_file, ephemeris_csv): the planner reads no file a request names."""
    name: Optional[Name]
    tle: Optional[conlist(constr(max_length=80), min_items=2, max_items=2)]
    elements: Optional[ElementsDoc]
    circular: Optional[CircularDoc]
    geostationary_lon_deg: Optional[Finite]
    position_m: Optional[Vector3]
    velocity_m_s: Optional[Vector3]
    sub_lon_deg: Optional[Finite]
    sub_lat_deg: Optional[Latitude]
    altitude_km: Optional[Finite]
    speed_km_s: Optional[Finite]
    heading_deg: Optional[Finite]
    # Its own ephemeris error, per orbital axis or as a covariance.
    sigma_rtn_m: Optional[conlist(Sigma, min_items=3, max_items=3)]
    sigma_rtn_m_s: Optional[conlist(Sigma, min_items=3, max_items=3)]
    covariance_rtn: Optional[Matrix6]
    covariance_ecef: Optional[Matrix6]


class PlaceDoc(_Strict):
    name: Optional[Name]
    lon_deg: Finite
    lat_deg: Latitude
    height_m: Optional[Finite]


# The 2X1D ground station, with its own G/T under a signal.
StationDoc = create_model("StationDoc", __base__=PlaceDoc,
                          **{k: (Optional[SignalValue], None) for k in LINK_KEYS})


class SensorDoc(SatelliteDoc):
    """A constellation's [[sensor]]: a satellite in any of a satellite's forms, with the
    standard deviations of its ephemeris, or a ground receiver at lon_deg, lat_deg."""
    kind: Optional[constr(max_length=20)]
    lon_deg: Optional[Finite]
    lat_deg: Optional[Latitude]
    height_m: Optional[Finite]
    sigma_pos_m: Optional[Sigma]
    sigma_vel_m_s: Optional[Sigma]


class MeasurementDoc(_Strict):
    """A constellation's [[measurement]]: a tdoa or fdoa between two sensors, or an
    azimuth or elevation at one sensor."""
    kind: Optional[constr(max_length=20)]
    between: Optional[conlist(Name, min_items=2, max_items=2)]
    sensor: Optional[Name]
    sigma_deg: Optional[Sigma]
    sigma_ns: Optional[Sigma]
    sigma_hz: Optional[Sigma]
    carrier_mhz: Optional[Carrier]
    reference: Optional[Name]


class ReferenceDoc(PlaceDoc):
    """A constellation's [[reference]] emitter, with its carrier for frequency differences."""
    carrier_mhz: Optional[Carrier]


class NoiseDoc(_Strict):
    correlation: Optional[constr(max_length=20)]


class EmitterDoc(_Strict):
    height_m: Optional[Finite]
    sigma_height_m: Optional[Sigma]


class EllipsesDoc(_Strict):
    probability: Optional[confloat(ge=0.0, lt=1.0, allow_inf_nan=False)]


class VisibilityDoc(_Strict):
    """Line of sight: no value where a satellite is below the mask; line_of_sight = false
    for none."""
    elevation_mask_deg: Optional[confloat(ge=-90.0, le=90.0, allow_inf_nan=False)]
    line_of_sight: Optional[bool]


# The most satellites a named configuration takes.
MAX_SATELLITES = max(len(c.satellites) for c in configurations.ALL)


class ScenarioDoc(_Strict):
    """A scenario as its TOML file holds it (see ``quorvane scenarios NAME``).

    A document is read as the scenario of its configuration: a named one
    (``NamedScenarioDoc``: [[satellite]], [station], a [reference] table) or
    a constellation (``ConstellationDoc``: [[sensor]], [[measurement]],
    [[reference]] tables), so every error names the one key at fault."""
    name: Optional[Name]
    title: Optional[constr(max_length=500)]
    configuration: constr(max_length=40)
    time: Optional[TimeDoc]
    region: RegionDoc
    errors: Optional[ErrorsDoc]
    signal: Optional[SignalDoc]
    satellite: Optional[conlist(SatelliteDoc, min_items=1, max_items=MAX_SATELLITES)]
    station: Optional[StationDoc]
    reference: Optional[Union[PlaceDoc, conlist(ReferenceDoc, max_items=MAX_REFERENCES)]]
    sensor: Optional[conlist(SensorDoc, min_items=1, max_items=MAX_SENSORS)]
    measurement: Optional[conlist(MeasurementDoc, min_items=1, max_items=MAX_MEASUREMENTS)]
    noise: Optional[NoiseDoc]
    emitter: Optional[EmitterDoc]
    ellipses: Optional[EllipsesDoc]
    visibility: Optional[VisibilityDoc]
    target: conlist(PlaceDoc, max_items=MAX_TARGETS) = []

    @validator("configuration")
    def _known(cls, v):
        configurations.configuration(v)  # ValueError: the tags it may be
        return v

    @classmethod
    def validate(cls, value):
        return super().validate(value) if cls is not ScenarioDoc else \
            _document_class(value).validate(value)

    @classmethod
    def parse_obj(cls, obj):
        return super().parse_obj(obj) if cls is not ScenarioDoc else \
            _document_class(obj).parse_obj(obj)


class NamedScenarioDoc(ScenarioDoc):
    """A scenario of a named configuration: its [reference] is one table."""
    reference: Optional[PlaceDoc]


class ConstellationDoc(ScenarioDoc):
    """A constellation's scenario: its references are [[reference]] tables."""
    reference: Optional[conlist(ReferenceDoc, max_items=MAX_REFERENCES)]


def _document_class(value) -> type:
    if isinstance(value, ScenarioDoc):
        return type(value)
    tag = value.get("configuration") if isinstance(value, dict) else None
    try:
        record = configurations.configuration(tag)
    except ValueError:
        return NamedScenarioDoc  # its configuration check says what is wrong
    return ConstellationDoc if record.description is not None else NamedScenarioDoc



# --------------------------------------------------------------------------
# Requests


class UtcInstant(str):
    """An instant as the scenario files write it: ISO 8601 ending in Z."""

    @classmethod
    def __get_validators__(cls):
        yield cls._check

    @classmethod
    def __modify_schema__(cls, schema):
        schema.update(type="string", format="date-time", example="2026-12-23T06:00:00Z")

    @classmethod
    def _check(cls, v):
        from .. import timescale
        if not isinstance(v, str) or len(v) > 40:
            raise ValueError("must be a UTC time in ISO 8601 ending in Z, like "
                             "2026-12-23T06:00:00Z")
        timescale.parse_utc(v, "time_utc")  # ValueError: the file reader's words
        return cls(v)


class Region(_Strict):
    """Grid bounds in degrees, latitude pair first as everywhere in the package."""
    lat_min: Latitude
    lat_max: Latitude
    lon_min: Finite
    lon_max: Finite


class MapRequest(_Strict):
    """A GDOP map of the scenario, over its own region and step unless given.

    ``nodes`` sets the step so the region's longer side has that many nodes
    (the planner's preview); ``step_deg`` sets it directly; not both.
    ``colour_range_m`` holds the colour scale (metres) across edits.
    ``time_utc`` picks the instant of a scenario with a time window.
    """
    scenario: ScenarioDoc
    region: Optional[Region]
    step_deg: Optional[Finite]
    nodes: Optional[conint(ge=2, le=4000)]
    colour_range_m: Optional[conlist(confloat(gt=0.0, allow_inf_nan=False), min_items=2,
                                     max_items=2)]
    time_utc: Optional[UtcInstant]
    # Which map: "gdop" (the default), or of a scenario driven by its signal one of its
    # signal maps, "output-snr" or "sigma-K" (the response's products list them).
    product: Optional[constr(max_length=40)]

    @validator("nodes")
    def _one_resolution(cls, v, values):
        if v is not None and values.get("step_deg") is not None:
            raise ValueError("give nodes or step_deg, not both")
        return v

    @validator("step_deg")
    def _nonzero(cls, v):
        if v is not None and v == 0.0:
            raise ValueError("must be a non-zero number of degrees")
        return v

    @validator("colour_range_m")
    def _ordered(cls, v):
        if v is not None and not v[0] < v[1]:
            raise ValueError("must be [low, high] with low < high (metres)")
        if v is not None and not (COLOUR_RANGE_M[0] <= v[0] and v[1] <= COLOUR_RANGE_M[1]):
            raise ValueError(f"must lie within [{COLOUR_RANGE_M[0]:g}, {COLOUR_RANGE_M[1]:g}] "
                             f"metres")
        return v


class EllipseRequest(_Strict):
    """The error ellipse at a point, at the scenario's probability unless given.

    ``view_span_deg`` (the shorter side of the view) sets the magnification
    that makes the drawn ellipse visible."""
    scenario: ScenarioDoc
    lon: Finite
    lat: Latitude
    probability: Optional[confloat(ge=0.0, lt=1.0, allow_inf_nan=False)]
    view_span_deg: Optional[confloat(gt=0.0, allow_inf_nan=False)]
    time_utc: Optional[UtcInstant]


class CovarianceRequest(_Strict):
    """The 3x3 ECEF position covariance at points: [[lon, lat], ...] in degrees."""
    scenario: ScenarioDoc
    points: conlist(conlist(Finite, min_items=2, max_items=2), min_items=1,
                    max_items=MAX_POINTS)
    time_utc: Optional[UtcInstant]

    @validator("points")
    def _latitudes(cls, v):
        for k, (_, lat) in enumerate(v):
            if not -90.0 <= lat <= 90.0:
                raise ValueError(f"point {k}: latitude must lie in [-90, 90] degrees, got {lat}")
        return v


class TomlUpload(_Strict):
    """A scenario file's text, read with the same checks as a file on disk."""
    toml: constr(max_length=MAX_BODY_BYTES)
    filename: Optional[constr(max_length=255)]


class DownloadRequest(_Strict):
    scenario: ScenarioDoc
    region: Optional[Region]
    step_deg: Optional[Finite]
    nodes: Optional[conint(ge=2, le=4000)]
    time_utc: Optional[UtcInstant]
    # A signal map instead of the GDOP map, as MapRequest's (formats with signal_maps).
    product: Optional[constr(max_length=40)]


# --------------------------------------------------------------------------
# Responses


class ScenarioEntry(BaseModel):
    name: str
    title: str
    configuration: str


class ScenarioList(BaseModel):
    scenarios: List[ScenarioEntry]
    initial: str
    # The library's ellipsoid, for the page's geodetic sub-points of satellites.
    earth: Dict[str, float]


class Field(BaseModel):
    """An editable number of the page: its document key, label and unit."""
    key: str
    label: str
    unit: str
    minimum: Optional[float]
    exclusive_minimum: bool = False


class SignalField(Field):
    """A key of [signal]: whether a signal needs it, the value the reader takes when it
    is left out (none: the physics' own, or none at all), a first value for a new
    signal, and whether it is a receiver's link key (each receiver may give its own)."""
    needed: bool
    default: Optional[float]
    example: float
    link: bool
    doc: str


class TimeWindow(BaseModel):
    """The epochs of a scenario's [time] window: start_utc + k step_s, k < epochs."""
    start_utc: str
    end_utc: str
    step_s: float
    epochs: int


class ScenarioInfo(BaseModel):
    document: ScenarioDoc
    configuration: str
    title: str
    fields: List[Field]
    # The fields of a signal, and the typed sigmas a signal replaces.
    signal_fields: List[SignalField]
    signal_replaces: List[str]
    # A scenario over a time window gets a time slider.
    window: Optional[TimeWindow]


class ColourBar(BaseModel):
    unit: str
    # What the colours are ("GDOP (km)"); a logarithmic scale unless ``log`` is false.
    label: str = ""
    log: bool = True
    scale: float = 1.0
    low: float
    high: float
    ticks: List[float]
    colours: List[str]
    # Set when the scale ends at this percentile of the values: larger ones take its top.
    clipped_percentile: Optional[float]


class LegendStep(BaseModel):
    """One value of a layer of counts and its colour."""
    value: int
    colour: str


class Layer(BaseModel):
    """An extra raster over the map, e.g. nodes without a value; ``on_request``: one that
    covers the map (a constellation's measurements used), drawn when the page asks, with
    its ``legend`` of values."""
    id: str
    label: str
    image: str
    on_request: bool = False
    legend: Optional[List[LegendStep]] = None


class SatellitePosition(BaseModel):
    """A satellite's geocentric sub-point at the map's instant; ``moving`` ones follow
    their orbit and are not dragged."""
    name: str
    lon: float
    lat: float
    moving: bool


class MapProduct(BaseModel):
    """A map the page may show: the GDOP map, or a signal map (the files `quorvane map
    --signal` writes: NAME-output-snr, NAME-sigma-K)."""
    id: str
    label: str
    unit: str


class KeyWarning(BaseModel):
    loc: List[Union[str, int]]
    msg: str


class MapResponse(BaseModel):
    configuration: str
    product: str
    products: List[MapProduct]
    # Lines about the map: a signal-driven map's share of nodes too weak to measure.
    notes: List[str] = []
    # A signal's numbers far outside their plausible range: the reader's warning, by key.
    warnings: List["KeyWarning"] = []
    shape: List[int]
    step_deg: float
    lat: List[float]
    lon: List[float]
    bounds: List[List[float]]
    image: str
    colour_bar: Optional[ColourBar]
    isolines: dict
    layers: List[Layer]
    min_m: Optional[float]
    max_m: Optional[float]
    median_m: Optional[float]
    title: str
    time_utc: Optional[str]
    satellites: List[SatellitePosition]


class EllipseResponse(BaseModel):
    configuration: str
    lon: float
    lat: float
    probability: float
    gdop_m: Optional[float]
    sigma_major_m: Optional[float]
    sigma_minor_m: Optional[float]
    semi_major_m: Optional[float]
    semi_minor_m: Optional[float]
    azimuth_deg: Optional[float]
    cep50_m: Optional[float]
    r95_m: Optional[float]
    kappa: Optional[float]
    east_variance_m2: Optional[float]
    north_variance_m2: Optional[float]
    east_north_covariance_m2: Optional[float]
    budget: Dict[str, Optional[float]]
    budget_labels: Dict[str, str]
    magnification: int
    contour: Optional[List[List[float]]]
    # False when a satellite is below the mask at the point: no contour, no numbers.
    visible: bool = True
    note: Optional[str]
    # A scenario driven by its signal: each difference at the point, and when one
    # misses its threshold the line `quorvane ellipse` prints, "no bound (...)".
    signal: Optional[List["SignalDifference"]]
    no_bound: Optional[str]


class SignalDifference(BaseModel):
    """One difference's signal at a point: both channels' SNRs (dB), its bound (ns or
    Hz, null below the threshold), the output SNR and its margin above the threshold
    (dB), and the line `quorvane ellipse` prints for it."""
    name: str
    sensors: List[str]
    snr_db: List[Optional[float]]
    sigma: Optional[float]
    sigma_unit: str
    output_snr_db: Optional[float]
    threshold_db: float
    margin_db: Optional[float]
    line: str


class CovarianceResponse(BaseModel):
    configuration: str
    covariance: List[Optional[List[List[Optional[float]]]]]


class DownloadFormat(BaseModel):
    id: str
    label: str
    media_type: str
    suffix: str
    # Whether it also writes a signal-driven scenario's signal maps (a product).
    signal_maps: bool = False


class ErrorMessage(BaseModel):
    detail: str


EllipseResponse.update_forward_refs()
