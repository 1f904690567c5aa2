% Tests of the MEX gateway in Octave: every export against the C library's own values (bit
% for bit, from the reference file the C driver writes), every error identifier, and a map
% drawn with imagesc into a PNG.
%
%   octave-cli --no-gui --path DIR_WITH_MEX test_quorvane.m REFERENCE_FILE PNG_FILE
1;

function ref = read_reference(path)
  ref = struct();
  layouts = {};
  fid = fopen(path, 'r');
  if fid < 0
    error('test:reference', 'cannot open %s', path);
  end
  while true
    line = fgetl(fid);
    if ~ischar(line)
      break;
    end
    parts = strsplit(strtrim(line), ' ');
    if strcmp(parts{1}, 'layout')
      continue;
    end
    key = strrep(parts{1}, '.', '__');
    bits = parts(2:end);
    v = zeros(1, numel(bits));
    for k = 1:numel(bits)
      v(k) = typecast(bitshift(uint64(hex2dec(bits{k}(1:8))), 32) + uint64(hex2dec(bits{k}(9:16))), 'double');
    end
    ref.(key) = v;
  end
  fclose(fid);
end

function same = bits_equal(want, got)
  % Bit for bit, NaN equal to NaN, the sign of zero kept.
  same = isequal(size(want), size(got)) && ...
         isequal(typecast(want(:), 'uint64'), typecast(got(:), 'uint64'));
end

function ok = expect(ok, name, cond)
  global PASSED FAILED
  if cond
    PASSED = PASSED + 1;
  else
    FAILED = FAILED + 1;
    printf('FAILED: %s\n', name);
  end
end

function G = grid_from(ref, name)
  dims = ref.([name '__dims']);
  G = reshape(ref.([name '__values']), dims(2), dims(1)).';   % row-major by latitude
end

function P = covariances_from(v)
  n = numel(v) / 9;
  P = zeros(3, 3, n);
  for k = 1:n
    P(:, :, k) = reshape(v(9 * (k - 1) + (1:9)), 3, 3).';
  end
end

function C = contour_from(v)
  C = [v(1:2:end).', v(2:2:end).'];
end

function c = constellation_from(ref)
  kinds = {'satellite', 'ground'};
  mkinds = {'tdoa', 'fdoa'};
  for k = 0:2
    s = ref.(sprintf('in__sensor%d', k));
    c.sensors(k + 1).kind = kinds{s(1) + 1};
    c.sensors(k + 1).position = s(2:4);
    c.sensors(k + 1).velocity = s(5:7);
    c.sensors(k + 1).sigmaPos = s(8);
    c.sensors(k + 1).sigmaVel = s(9);
    c.sensors(k + 1).lon = s(10);
    c.sensors(k + 1).lat = s(11);
    c.sensors(k + 1).height = s(12);
    m = ref.(sprintf('in__measurement%d', k));
    c.measurements(k + 1).kind = mkinds{m(1) + 1};
    c.measurements(k + 1).between = m(2:3) + 1;
    c.measurements(k + 1).reference = m(4) + 1;
    c.measurements(k + 1).sigma = m(5);
    c.measurements(k + 1).carrier = m(6);
  end
  r = ref.in__constellation_reference;
  c.references = struct('lon', r(1), 'lat', r(2), 'height', r(3), 'carrier', r(4));
  d = ref.in__constellation;
  noises = {'independent', 'shared'};
  c.noise = noises{d(1) + 1};
  c.height = d(2);
  c.sigmaHeight = d(3);
end

global PASSED FAILED
PASSED = 0;
FAILED = 0;
args = argv();
ref = read_reference(args{1});
png = args{2};

n = num2cell(ref.in__numbers);
[step, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, probability, mask, height] = n{:};
sat1 = ref.in__sat1; sat2 = ref.in__sat2;
m1 = ref.in__mov1; m2 = ref.in__mov2; m3 = ref.in__mov3;
station = ref.in__station; reference = ref.in__reference; target = ref.in__target;
region = ref.in__region;
lonLat = reshape(ref.in__lonlat, 2, []).';

% Maps, with their axes as the library forms them.
[G, lat, lon] = quorvane('GDOP_Matrix_2X1D', sat1, sat2, station, reference, region, step, ...
                         sigmaTime, sigmaPos);
expect(1, 'GDOP_Matrix_2X1D', bits_equal(grid_from(ref, 'out__gdop_2x1d'), G));
expect(1, 'map axes', isequal(lat, (region(1) + (0:size(G, 1) - 1) * step).') && ...
       numel(lon) == size(G, 2) && lon(1) == region(3));
G = quorvane('GDOP_Matrix_DTFO', m1, m2, reference, region, step, sigmaTime, sigmaFreq, ...
             sigmaPos, sigmaVel, carrier, refCarrier);
expect(1, 'GDOP_Matrix_DTFO', bits_equal(grid_from(ref, 'out__gdop_dtfo'), G));
G2 = quorvane('GDOP_Matrix_2DFO', m1, m2, m3, region, step, sigmaFreq, sigmaPos, sigmaVel, carrier);
expect(1, 'GDOP_Matrix_2DFO', bits_equal(grid_from(ref, 'out__gdop_2dfo'), G2));

% Contours.
C = quorvane('Error_Ellipse_2X1D', sat1, sat2, station, reference, target, sigmaTime, sigmaPos, ...
             probability);
expect(1, 'Error_Ellipse_2X1D', bits_equal(contour_from(ref.out__ellipse_2x1d), C));
C = quorvane('Error_Ellipse_DTFO', m1, m2, reference, target, sigmaTime, sigmaFreq, sigmaPos, ...
             sigmaVel, carrier, refCarrier, probability);
expect(1, 'Error_Ellipse_DTFO', bits_equal(contour_from(ref.out__ellipse_dtfo), C));
C = quorvane('Error_Ellipse_2DFO', m1, m2, m3, target, sigmaFreq, sigmaPos, sigmaVel, carrier, ...
             probability);
expect(1, 'Error_Ellipse_2DFO', bits_equal(contour_from(ref.out__ellipse_2dfo), C));

% Covariances at points and the ellipse numbers.
P = quorvane('Covariance_Points_2X1D', sat1, sat2, station, reference, sigmaTime, sigmaPos, lonLat);
expect(1, 'Covariance_Points_2X1D', bits_equal(covariances_from(ref.out__cov_2x1d), P));
e = quorvane('Ellipse_Parameters', P(:, :, 1), target, probability);
want = ref.out__ellipse_parameters;
got = [e.eastVariance, e.northVariance, e.eastNorthCovariance, e.sigmaMajor, e.sigmaMinor, ...
       e.phi, e.kappa, e.azimuthDeg, e.cep50, e.r95];
expect(1, 'Ellipse_Parameters', bits_equal(want, got));
P = quorvane('Covariance_Points_DTFO', m1, m2, reference, sigmaTime, sigmaFreq, sigmaPos, ...
             sigmaVel, carrier, refCarrier, lonLat);
expect(1, 'Covariance_Points_DTFO', bits_equal(covariances_from(ref.out__cov_dtfo), P));
P = quorvane('Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, lonLat);
expect(1, 'Covariance_Points_2DFO', bits_equal(covariances_from(ref.out__cov_2dfo), P));
P0 = quorvane('Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, zeros(0, 2));
expect(1, 'no points', size(P0, 3) == 0 && size(P0, 1) == 3);

% Line of sight.
E = quorvane('Elevation_Points', [sat1; sat2], lonLat, height);
expect(1, 'Elevation_Points', bits_equal(reshape(ref.out__elevation, 2, []).', E));
V = quorvane('Visibility_Points', [sat1; sat2], lonLat, height, mask);
expect(1, 'Visibility_Points', islogical(V) && isequal(double(V), ref.out__visible.'));

v = quorvane('Library_Version');
expect(1, 'Library_Version', numel(v) == 3 && v(1) >= 1);

% The constellation as a struct.
c = constellation_from(ref);
expect(1, 'Check_Constellation', quorvane('Check_Constellation', c) == ref.status__check);
G = quorvane('GDOP_Matrix_Constellation', c, region, step);
expect(1, 'GDOP_Matrix_Constellation', bits_equal(grid_from(ref, 'out__gdop_constellation'), G));
C = quorvane('Error_Ellipse_Constellation', c, target, probability);
expect(1, 'Error_Ellipse_Constellation', bits_equal(contour_from(ref.out__ellipse_constellation), C));
P = quorvane('Covariance_Points_Constellation', c, lonLat);
expect(1, 'Covariance_Points_Constellation', bits_equal(covariances_from(ref.out__cov_constellation), P));
B = quorvane('Budget_Points_Constellation', c, lonLat, 'position', 2);
expect(1, 'Budget_Points_Constellation', bits_equal(covariances_from(ref.out__budget_position1), B));

% Partial sight and the signal's bound.
cs = c;
cs.elevationMaskDeg = ref.in__sight(1);
cs.groundAlwaysInSight = ref.in__sight(2) == 1;
sightLonLat = reshape(ref.in__sight_lonlat, 2, []).';
expect(1, 'Measurements_Used_Constellation', isequal(quorvane('Measurements_Used_Constellation', cs, sightLonLat), ref.out__used.'));
expect(1, 'partial sight', bits_equal(covariances_from(ref.out__cov_sight), quorvane('Covariance_Points_Constellation', cs, sightLonLat)));
si = num2cell(ref.in__signal);
s = quorvane('Signal_Sigmas', si{:});
expect(1, 'Signal_Sigmas', bits_equal(ref.out__signal, [s.sigmaTime, s.sigmaFreq, s.effectiveSnrDb, s.outputSnrDb, double(s.aboveThreshold)]));
s4 = quorvane('Signal_Sigmas', si{1:4});
expect(1, 'Signal_Sigmas defaults', s4.sigmaTime == s.sigmaTime);

% Masked maps: the values with NaN below the mask, and the visibility of every node.
mk = ref.in__masked;
maskedArgs = {{'GDOP_Matrix_Masked_2X1D', sat1, sat2, station, reference, mk(1:4), mk(5), sigmaTime, sigmaPos}, ...
              {'GDOP_Matrix_Masked_DTFO', m1, m2, reference, mk(1:4), mk(5), sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier}, ...
              {'GDOP_Matrix_Masked_2DFO', m1, m2, m3, mk(1:4), mk(5), sigmaFreq, sigmaPos, sigmaVel, carrier}};
maskedRef = {'out__masked_2x1d', 'out__masked_dtfo', 'out__masked_2dfo'};
for k = 1:3
  name = maskedArgs{k}{1};
  [G, lat, lon, V] = quorvane(maskedArgs{k}{:}, mk(6));
  want = grid_from(ref, maskedRef{k});
  expect(1, name, bits_equal(want, G));
  dims = ref.([maskedRef{k} '__dims']);
  expect(1, [name ' visible'], islogical(V) && ...
         isequal(double(V), reshape(ref.([maskedRef{k} '__visible']), dims(2), dims(1)).'));
  expect(1, [name ' axes'], lat(1) == mk(1) && lon(1) == mk(3) && numel(lon) == size(G, 2));
  expect(1, [name ' without visibility'], bits_equal(want, quorvane(maskedArgs{k}{:}, mk(6))));
  expect(1, [name ' hides'], any(isnan(G(:))) && any(~isnan(G(:))) && isequal(isnan(G), ~V));
end

% The signal part: every difference's SNRs and bound at points, and P formed from them.
cg = c;
st = ref.in__signal_terms;
lk = reshape(ref.in__signal_links, 3, []).';
em = ref.in__signal_emitter;
cg.signal = struct('eirp', em(1), 'carrier', em(2), ...
                   'terms', struct('bandwidth', st(1), 'integrationTime', st(2), ...
                                   'rmsBandwidthFactor', st(3), 'rmsDurationFactor', st(4), ...
                                   'thresholdDb', st(5)), ...
                   'links', struct('gOverT', num2cell(lk(:, 1)), 'fixedLoss', num2cell(lk(:, 2)), ...
                                   'downlinkCn0', num2cell(lk(:, 3))));
B = quorvane('Signal_Points_Constellation', cg, lonLat);
want = reshape(ref.out__signal_points, 4, 3, []);            % field, measurement, point
expect(1, 'Signal_Points_Constellation', ...
       bits_equal(squeeze(want(1, :, :)).', B.snrADb) && bits_equal(squeeze(want(2, :, :)).', B.snrBDb) && ...
       bits_equal(squeeze(want(3, :, :)).', B.outputSnrDb) && bits_equal(squeeze(want(4, :, :)).', B.sigma));
expect(1, 'P from the signal', bits_equal(covariances_from(ref.out__cov_signal), quorvane('Covariance_Points_Constellation', cg, lonLat)));
cdef = cg;
cdef.signal.terms = repmat(cg.signal.terms, 1, 3);              % one set per measurement, the defaults taken
cdef.signal.terms = rmfield(cdef.signal.terms, {'rmsBandwidthFactor', 'rmsDurationFactor', 'thresholdDb'});
cdef.signal.links = rmfield(cg.signal.links, 'downlinkCn0');
cdef.signal.links(1).downlinkCn0 = lk(1, 3);
cdef.measurements = rmfield(cdef.measurements, 'sigma');           % not read with a signal
expect(1, 'signal defaults', bits_equal(B.sigma, quorvane('Signal_Points_Constellation', cdef, lonLat).sigma));

% The satellite-covariance part: the first satellite's full 6 x 6, the others their sigmas.
cv = c;
given = ref.in__satcov_given;
cv.sensors(1).covariance = reshape(ref.in__satcov, 6, 6).';
expect(1, 'satellite covariance', bits_equal(covariances_from(ref.out__cov_satcov), quorvane('Covariance_Points_Constellation', cv, lonLat)));
expect(1, 'satellite covariance given', isequal(given, [1 0 0]));
expect(1, 'radial budget', bits_equal(covariances_from(ref.out__budget_radial0), quorvane('Budget_Points_Constellation', cv, lonLat, 'radial', 1)));

% An angle of arrival beside the differences.
ca = c;
an = ref.in__angle;
ca.measurements(4).kind = 'azimuth';
ca.measurements(4).between = an(1) + 1;
ca.measurements(4).sigma = an(2);
expect(1, 'azimuth', bits_equal(covariances_from(ref.out__cov_angle), quorvane('Covariance_Points_Constellation', ca, lonLat)));

% The solve and the Monte Carlo trials.
ss = ref.in__solve_start;
r = quorvane('Solve_Constellation', c, ref.in__solve_measured, ref.in__solve_reference, ss, 20, 1e-6);
expect(1, 'Solve_Constellation', bits_equal(ref.out__solve, [r.lon, r.lat, r.height, r.x, r.y, r.z, r.cost, r.status, r.iterations]));
to = ref.in__trials;
starts = {'prior', 'fixed'};
opts = struct('trials', to(1), 'seed', to(2), 'firstIndex', to(3), 'start', starts{to(4) + 1}, ...
              'maxIterations', to(5), 'priorSigma', to(6), 'ambiguitySigmas', to(7), 'tolerance', to(8));
[S, E] = quorvane('Monte_Carlo_Constellation', c, opts, lonLat(1:2, :));
fields = {'eastVariance', 'northVariance', 'eastNorthCovariance', 'upVariance', 'biasEast', ...
          'biasNorth', 'biasUp', 'cep50', 'ratio', 'boundEastVariance', 'boundNorthVariance', ...
          'boundEastNorthCovariance', 'failedFraction', 'ambiguousFraction', 'meanIterations', ...
          'trials', 'kept'};
for k = 1:2
  got = cellfun(@(f) S(k).(f), fields);
  expect(1, sprintf('Monte_Carlo_Constellation point %d', k), bits_equal(ref.(sprintf('out__trials%d', k - 1)), got));
end
expect(1, 'trial solutions', isequal(size(E), [to(1) 3 2]) && ...
       bits_equal(permute(reshape(ref.out__solutions, 3, to(1), 2), [2 1 3]), E));
opts.seed = uint64(to(2));
opts.firstIndex = int64(to(3));
S2 = quorvane('Monte_Carlo_Constellation', c, opts, lonLat(1:2, :));
expect(1, 'integer seed and index', isequal(S2, S));
S0 = quorvane('Monte_Carlo_Constellation', c, opts, zeros(0, 2));
expect(1, 'no trial points', isstruct(S0) && numel(S0) == 0);

% Every failure: its identifier, one line that names the export.
bad = c;
bad.measurements(3).between = [1 8];
expect(1, 'Check_Constellation status', quorvane('Check_Constellation', bad) == ref.status__bad_sensor_index);
badIndex = bad;
badRef = c; badRef.measurements(1).reference = 5;
badSigma = c; badSigma.measurements(1).sigma = -1;
noMeas = c; noMeas.measurements = noMeas.measurements([]);
fixedFdoa = c; fixedFdoa.sensors(3).lon = 1; fixedFdoa.sensors(1).kind = 'ground';
fixedFdoa.sensors(1).lon = 0; fixedFdoa.sensors(1).lat = 0; fixedFdoa.measurements(2).between = [1 3];
balloon = c; balloon.sensors(2).kind = 'balloon';
pink = c; pink.noise = 'pink';
shared = c; shared.measurements(3).sigma = 2 * sigmaTime;   % shared noise: sensor 1's time twice
many = c; many.sensors = repmat(c.sensors(1), 1, 1025); many.sensors(2).position = sat2;
badMask = cs; badMask.elevationMaskDeg = 200;
halfIndex = c; halfIndex.measurements(1).between = [1.5 2];
noSensors = c; noSensors.sensors = [];
badTerm = cg; badTerm.signal.terms.bandwidth = -1;
fewLinks = cg; fewLinks.signal.links = cg.signal.links(1:2);
misspelt = cg; misspelt.signal.eirpDbw = 3;
covShape = c; covShape.sensors(1).covariance = eye(3);
covNotPsd = c; covNotPsd.sensors(1).covariance = -eye(6);
covGround = c; covGround.sensors(3).covariance = eye(6);
anglePair = ca; anglePair.measurements(4).between = [3 1];
trialsNeg = opts; trialsNeg.trials = -1;
ambiguity = opts; ambiguity.ambiguitySigmas = 0;
middle = opts; middle.start = 'middle';
typo = opts; typo.trails = 3;
noTrials = rmfield(opts, 'trials');
negSeed = opts; negSeed.seed = -1;
fixedNoStart = opts; fixedNoStart.start = 'fixed';
measured = ref.in__solve_measured; refMeasured = ref.in__solve_reference;
errors = {
  'sensor index',     'GDOP_Matrix_Constellation',   'quorvane:sensorIndex',    @() quorvane('GDOP_Matrix_Constellation', badIndex, region, step)
  'reference index',  'Covariance_Points_Constellation', 'quorvane:referenceIndex', @() quorvane('Covariance_Points_Constellation', badRef, lonLat)
  'sigma',            'Error_Ellipse_Constellation', 'quorvane:sigma',          @() quorvane('Error_Ellipse_Constellation', badSigma, target, probability)
  'no measurements',  'Covariance_Points_Constellation', 'quorvane:noMeasurements', @() quorvane('Covariance_Points_Constellation', noMeas, lonLat)
  'fixed fdoa',       'Covariance_Points_Constellation', 'quorvane:fixedFdoa',  @() quorvane('Covariance_Points_Constellation', fixedFdoa, lonLat)
  'sensor kind',      'Check_Constellation',         'quorvane:kind',           @() quorvane('Check_Constellation', balloon)
  'noise kind',       'Check_Constellation',         'quorvane:kind',           @() quorvane('Check_Constellation', pink)
  'shared sigma',     'Covariance_Points_Constellation', 'quorvane:sharedSigma', @() quorvane('Covariance_Points_Constellation', shared, lonLat)
  'source',           'Budget_Points_Constellation', 'quorvane:source',         @() quorvane('Budget_Points_Constellation', c, lonLat, 'measurement', 1)
  'too many',         'Covariance_Points_Constellation', 'quorvane:tooMany',    @() quorvane('Covariance_Points_Constellation', many, lonLat)
  'signal term',      'Signal_Sigmas',               'quorvane:signal',         @() quorvane('Signal_Sigmas', 0, 0, -1, 1e-3)
  'part',             'Measurements_Used_Constellation', 'quorvane:part',       @() quorvane('Measurements_Used_Constellation', badMask, lonLat)
  'empty grid',       'GDOP_Matrix_2X1D',            'quorvane:noResult',       @() quorvane('GDOP_Matrix_2X1D', sat1, sat2, station, reference, region, 0, sigmaTime, sigmaPos)
  'record length',    'GDOP_Matrix_2X1D',            'quorvane:badArgument',    @() quorvane('GDOP_Matrix_2X1D', sat1(1:2), sat2, station, reference, region, step, sigmaTime, sigmaPos)
  'argument count',   'Error_Ellipse_2DFO',          'quorvane:badArgument',    @() quorvane('Error_Ellipse_2DFO', m1)
  'unknown function', 'quorvane',                    'quorvane:badArgument',    @() quorvane('GDOP_Matrix_3X1D')
  'not a name',       'quorvane',                    'quorvane:badArgument',    @() quorvane(3)
  'point list shape', 'Covariance_Points_2DFO',      'quorvane:badArgument',    @() quorvane('Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, [1 2 3])
  'point list type',  'Covariance_Points_2DFO',      'quorvane:badArgument',    @() quorvane('Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, {1, 2})
  'record type',      'Error_Ellipse_2X1D',          'quorvane:badArgument',    @() quorvane('Error_Ellipse_2X1D', 'abc', sat2, station, reference, target, sigmaTime, sigmaPos, probability)
  'source name',      'Budget_Points_Constellation', 'quorvane:badArgument',    @() quorvane('Budget_Points_Constellation', c, lonLat, 'wind', 1)
  'half an index',    'Covariance_Points_Constellation', 'quorvane:sensorIndex', @() quorvane('Covariance_Points_Constellation', halfIndex, lonLat)
  'no sensors',       'Covariance_Points_Constellation', 'quorvane:badArgument', @() quorvane('Covariance_Points_Constellation', noSensors, lonLat)
  'not a struct',     'Check_Constellation',         'quorvane:badArgument',    @() quorvane('Check_Constellation', {c})
  'masked record',    'GDOP_Matrix_Masked_DTFO',     'quorvane:badArgument',    @() quorvane('GDOP_Matrix_Masked_DTFO', m1(1:3), m2, reference, mk(1:4), mk(5), sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, mk(6))
  'masked count',     'GDOP_Matrix_Masked_2DFO',     'quorvane:badArgument',    @() quorvane('GDOP_Matrix_Masked_2DFO', m1, m2, m3, mk(1:4), mk(5), sigmaFreq, sigmaPos, sigmaVel, carrier)
  'masked empty',     'GDOP_Matrix_Masked_2X1D',     'quorvane:noResult',       @() quorvane('GDOP_Matrix_Masked_2X1D', sat1, sat2, station, reference, region, 0, sigmaTime, sigmaPos, 5)
  'masked no mask',   'GDOP_Matrix_Masked_2X1D',     'quorvane:badArgument',    @() quorvane('GDOP_Matrix_Masked_2X1D', sat1, sat2, station, reference, region, step, sigmaTime, sigmaPos, [])
  'no signal',        'Signal_Points_Constellation', 'quorvane:noSignal',       @() quorvane('Signal_Points_Constellation', c, lonLat)
  'bad signal term',  'Signal_Points_Constellation', 'quorvane:signal',         @() quorvane('Signal_Points_Constellation', badTerm, lonLat)
  'links per sensor', 'Covariance_Points_Constellation', 'quorvane:badArgument', @() quorvane('Covariance_Points_Constellation', fewLinks, lonLat)
  'signal field',     'Signal_Points_Constellation', 'quorvane:badArgument',    @() quorvane('Signal_Points_Constellation', misspelt, lonLat)
  'covariance shape', 'Covariance_Points_Constellation', 'quorvane:badArgument', @() quorvane('Covariance_Points_Constellation', covShape, lonLat)
  'covariance value', 'Covariance_Points_Constellation', 'quorvane:part',       @() quorvane('Covariance_Points_Constellation', covNotPsd, lonLat)
  'ground covariance', 'Check_Constellation',        'quorvane:badArgument',    @() quorvane('Check_Constellation', covGround)
  'angle between two', 'Covariance_Points_Constellation', 'quorvane:badArgument', @() quorvane('Covariance_Points_Constellation', anglePair, lonLat)
  'solve an angle',   'Solve_Constellation',         'quorvane:kind',           @() quorvane('Solve_Constellation', ca, [measured 0], [refMeasured 0], ss)
  'solve a signal',   'Solve_Constellation',         'quorvane:part',           @() quorvane('Solve_Constellation', cg, measured, refMeasured, ss)
  'solve measured',   'Solve_Constellation',         'quorvane:badArgument',    @() quorvane('Solve_Constellation', c, measured(1:2), refMeasured, ss)
  'solve reference',  'Solve_Constellation',         'quorvane:badArgument',    @() quorvane('Solve_Constellation', c, measured, [], ss)
  'solve iterations', 'Solve_Constellation',         'quorvane:negativeCount',  @() quorvane('Solve_Constellation', c, measured, refMeasured, ss, -1, 1e-6)
  'solve whole',      'Solve_Constellation',         'quorvane:badArgument',    @() quorvane('Solve_Constellation', c, measured, refMeasured, ss, 2.5, 1e-6)
  'solve arguments',  'Solve_Constellation',         'quorvane:badArgument',    @() quorvane('Solve_Constellation', c, measured, refMeasured, ss, 20)
  'solve start',      'Solve_Constellation',         'quorvane:badArgument',    @() quorvane('Solve_Constellation', c, measured, refMeasured, [])
  'trials count',     'Monte_Carlo_Constellation',   'quorvane:negativeCount',  @() quorvane('Monte_Carlo_Constellation', c, trialsNeg, lonLat)
  'ambiguity',        'Monte_Carlo_Constellation',   'quorvane:sigma',          @() quorvane('Monte_Carlo_Constellation', c, ambiguity, lonLat)
  'start kind',       'Monte_Carlo_Constellation',   'quorvane:kind',           @() quorvane('Monte_Carlo_Constellation', c, middle, lonLat)
  'option name',      'Monte_Carlo_Constellation',   'quorvane:badArgument',    @() quorvane('Monte_Carlo_Constellation', c, typo, lonLat)
  'no trials',        'Monte_Carlo_Constellation',   'quorvane:badArgument',    @() quorvane('Monte_Carlo_Constellation', c, noTrials, lonLat)
  'seed',             'Monte_Carlo_Constellation',   'quorvane:badArgument',    @() quorvane('Monte_Carlo_Constellation', c, negSeed, lonLat)
  'fixed start',      'Monte_Carlo_Constellation',   'quorvane:badArgument',    @() quorvane('Monte_Carlo_Constellation', c, fixedNoStart, lonLat)
  'options empty',    'Monte_Carlo_Constellation',   'quorvane:badArgument',    @() quorvane('Monte_Carlo_Constellation', c, [], lonLat)
  'trials a signal',  'Monte_Carlo_Constellation',   'quorvane:part',           @() quorvane('Monte_Carlo_Constellation', cg, opts, lonLat)
};
for k = 1:size(errors, 1)
  [name, export, id, f] = errors{k, :};
  try
    f();
    expect(false, [name ' (no error)'], false);
  catch err
    expect(false, sprintf('%s: wanted %s, got %s (%s)', name, id, err.identifier, err.message), ...
           strcmp(err.identifier, id));
    msg = err.message;
    if strncmp(msg, 'quorvane: ', 10) && ~strcmp(export, 'quorvane')
      msg = msg(11:end);   % Octave names the MEX file first
    end
    expect(false, sprintf('%s: "%s" is not one line naming %s', name, err.message, export), ...
           strncmp(msg, [export ': '], numel(export) + 2) && ~any(msg == "\n") && ...
           isempty(strfind(msg(numel(export) + 3:end), 'quorvane: ')));
  end
end

% Every argument of every export replaced by a value of the wrong type or size: an error
% of the gateway's own (or a result, where the argument may be empty), never a crash.
calls = {
  {'GDOP_Matrix_2X1D', sat1, sat2, station, reference, region, step, sigmaTime, sigmaPos}
  {'GDOP_Matrix_DTFO', m1, m2, reference, region, step, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier}
  {'GDOP_Matrix_2DFO', m1, m2, m3, region, step, sigmaFreq, sigmaPos, sigmaVel, carrier}
  [maskedArgs{1}, {mk(6)}]
  [maskedArgs{2}, {mk(6)}]
  [maskedArgs{3}, {mk(6)}]
  {'Error_Ellipse_2X1D', sat1, sat2, station, reference, target, sigmaTime, sigmaPos, probability}
  {'Error_Ellipse_DTFO', m1, m2, reference, target, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, probability}
  {'Error_Ellipse_2DFO', m1, m2, m3, target, sigmaFreq, sigmaPos, sigmaVel, carrier, probability}
  {'Covariance_Points_2X1D', sat1, sat2, station, reference, sigmaTime, sigmaPos, lonLat}
  {'Covariance_Points_DTFO', m1, m2, reference, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, lonLat}
  {'Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, lonLat}
  {'Ellipse_Parameters', eye(3), target, probability}
  {'Elevation_Points', [sat1; sat2], lonLat, height}
  {'Visibility_Points', [sat1; sat2], lonLat, height, mask}
  {'Check_Constellation', c}
  {'GDOP_Matrix_Constellation', cs, region, step}
  {'Error_Ellipse_Constellation', cv, target, probability}
  {'Covariance_Points_Constellation', ca, lonLat}
  {'Budget_Points_Constellation', c, lonLat, 'position', 2}
  {'Measurements_Used_Constellation', cs, lonLat}
  {'Signal_Points_Constellation', cg, lonLat}
  {'Signal_Sigmas', si{:}}
  {'Solve_Constellation', c, measured, refMeasured, ss, 20, 1e-6}
  {'Monte_Carlo_Constellation', c, opts, lonLat(1, :)}
};
wrong = {'x', {}, int32(1), 1 + 2i, [], NaN(1, 7), struct('sensors', 1), true};
for k = 1:numel(calls)
  call = calls{k};
  for j = 2:numel(call)
    for w = 1:numel(wrong)
      args = call;
      args{j} = wrong{w};
      try
        quorvane(args{:});
      catch err
        expect(false, sprintf('%s argument %d as %s: %s (%s)', call{1}, j - 1, class(wrong{w}), ...
               err.identifier, err.message), strncmp(err.identifier, 'quorvane:', 9));
      end
    end
  end
end

% A map drawn with imagesc, written to PNG.
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
h = figure('visible', 'off', 'position', [0 0 720 540]);
[G, lat, lon] = quorvane('GDOP_Matrix_2DFO', m1, m2, m3, [30 60 -10 30], 0.25, sigmaFreq, ...
                         sigmaPos, sigmaVel, carrier);
imagesc(lon, lat, G / 1e3);
axis xy;
colorbar;
xlabel('longitude (deg)');
ylabel('latitude (deg)');
title('2DFO GDOP (km) from the MEX gateway');
print(h, png, '-dpngcairo');
info = dir(png);
expect(1, 'PNG written', numel(info) == 1 && info.bytes > 1000);

printf('%d passed, %d failed\n', PASSED, FAILED);
exit(FAILED > 0);
