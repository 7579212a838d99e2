export function RingSpinner(props: { size?: 'sm' | 'lg' }) {
  const size = props.size ? ` tavrix-spinner-${props.size}` : '';
  return <span className={`tavrix-spinner tavrix-spinner-ring${size}`} role="progressbar" />;
}
