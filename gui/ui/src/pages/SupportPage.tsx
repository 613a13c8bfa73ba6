import qrcode from '../assets/qrcode.png';

export function SupportPage() {
  return (
    <div className="center-card card">
      <h2>在线技术支持系统构建中</h2>
      <p>请加技术微信</p>
      <img className="qrcode" src={qrcode} alt="技术支持微信二维码" draggable={false} />
    </div>
  );
}
